/*
 * Forwards font name and number queries to functions looked up in the Carbon framework at run
 * time; when a lookup yields nothing, the caller's output stays untouched.
 */
#include "styledata/font_lookup.h"

#include "methods/framework_loader.h"

namespace {

using GetFontNameFunction = void (*)(SInt16, Str255);
using GetFNumFunction = void (*)(ConstStr255Param, SInt16 *);

// One cache serves both lookups, as they name the same framework.
FrameworkCache CarbonFramework{nullptr};
std::atomic<GetFontNameFunction> _GetFontName{nullptr};
std::atomic<GetFNumFunction> _GetFNum{nullptr};

}  // namespace

void GetFontName(SInt16 fontNumber, Str255 name) {
  if (auto f = ZKT_FRAMEWORK_FUNCTION(_GetFontName, CarbonFramework, "Carbon.framework", "GetFontName"))
    f(fontNumber, name);
}

void GetFNum(ConstStr255Param name, SInt16 *fontNumber) {
  if (auto f = ZKT_FRAMEWORK_FUNCTION(_GetFNum, CarbonFramework, "Carbon.framework", "GetFNum")) f(name, fontNumber);
}
