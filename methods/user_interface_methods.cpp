#include "methods/user_interface_methods.h"

#include <cstdint>

#include "methods/framework_loader.h"
#include "platform/events.h"

namespace {

using CursorFunction = void (*)();

FrameworkCache ApplicationServicesFramework{nullptr};
std::atomic<CursorFunction> _ShowCursor{nullptr};
std::atomic<CursorFunction> _HideCursor{nullptr};
std::atomic<CursorFunction> _ObscureCursor{nullptr};

}  // namespace

void ShowCursor() {
  if (auto f = ZKT_FRAMEWORK_FUNCTION(_ShowCursor, ApplicationServicesFramework, "ApplicationServices.framework",
                                      "ShowCursor"))
    f();
}

void HideCursor() {
  if (auto f = ZKT_FRAMEWORK_FUNCTION(_HideCursor, ApplicationServicesFramework, "ApplicationServices.framework",
                                      "HideCursor"))
    f();
}

void ObscureCursor() {
  if (auto f = ZKT_FRAMEWORK_FUNCTION(_ObscureCursor, ApplicationServicesFramework, "ApplicationServices.framework",
                                      "ObscureCursor"))
    f();
}

void RBShowCursor() { ShowCursor(); }
void RBHideCursor() { HideCursor(); }
void RBObscureCursor() { ObscureCursor(); }

// The platform's interval is unsigned; one beyond what the Integer holds comes back as the
// largest interval it does hold rather than as a negative number.
int32_t DoubleClickTime() {
  const UInt32 ticks = GetDblTime();
  return ticks > UInt32(INT32_MAX) ? INT32_MAX : int32_t(ticks);
}
