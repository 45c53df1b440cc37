/*
 * Answers script code's questions about variants, objects and the call stack. The array functions
 * check the variant's type tag before treating it as an array, so an unsuitable value ends in an
 * error code, null or false without reaching the host's array calls. BacktraceZKT returns its
 * string array even when it fails, then with nothing in it.
 */
#include "methods/introspection_methods.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "text/text_views.h"

namespace {

constexpr int32_t kVarTypeArray = 0x1000;
constexpr int32_t kVarTypeObjectArray = 0x1009;
constexpr int32_t kMinimumFrames = 128;

REALarray AsArray(REALobject variant) { return reinterpret_cast<REALarray>(variant); }

}  // namespace

int32_t GetVariantArrayUboundZKT(REALobject v) {
  if (v == nullptr) return -3;
  // This is a bit test, so arrays of other element types pass as well as 0x1009. The codes -3 and
  // -2 stay distinct from -1, the bound of an empty array.
  if ((GetVariantType(v) & kVarTypeArray) == 0) return -2;
  return REALGetArrayUBound(AsArray(v));
}

REALobject rbGetObjectArrayValue(REALobject v, int32_t index) {
  if (v == nullptr || index < 0) return nullptr;
  if (GetVariantType(v) != kVarTypeObjectArray) return nullptr;
  // The bound is the last valid index: a bound of 2 admits 0 to 2, and an empty array's -1 refuses
  // even 0.
  if (REALGetArrayUBound(AsArray(v)) < index) return nullptr;
  REALobject element = nullptr;
  REALGetArrayValue(AsArray(v), index, &element);
  return element;
}

bool rbisaArray(REALobject v, REALstring ClassName) {
  if (v == nullptr) return false;
  if (GetVariantType(v) != kVarTypeObjectArray) return false;
  rbText name(ClassName);
  // Element 0 alone decides the answer, so an empty array is false for every class.
  if (REALGetArrayUBound(AsArray(v)) < 0) return false;
  REALobject element = nullptr;
  REALGetArrayValue(AsArray(v), 0, &element);
  bool result = REALObjectIsA(element, reinterpret_cast<const char *>(name.GetUTF8()));
  if (element != nullptr) REALUnlockObject(element);
  return result;
}

bool rbisaObject(REALobject o, REALstring ClassName) {
  rbText name(ClassName);
  return REALObjectIsA(o, reinterpret_cast<const char *>(name.GetUTF8()));
}

REALarray BacktraceZKT(int32_t MaxFrames, int32_t skip) {
  REALarray result = REALCreateArrayString(-1);
  // Smaller requests are raised, so the result can hold more than MaxFrames entries: 10 gives room
  // for 128, 200 for 200.
  int32_t cap = MaxFrames >= kMinimumFrames ? MaxFrames : kMinimumFrames;
  auto **frames = static_cast<void **>(AllocateClearMemory(int64_t(cap) * int64_t(sizeof(void *))));
  if (frames == nullptr) {
    RaiseException("OutOfMemoryException", "Failed to allocate memory for backtrace", kREALEncodingASCII);
    return result;
  }
  int n = backtrace(frames, cap);
  char **names = n > 0 ? backtrace_symbols(frames, n) : nullptr;
  if (names != nullptr) {
    // With 12 frames and a skip of 3, frames 3 to 11 land at indexes 0 to 8; a skip of 12 or more
    // adds none.
    int32_t first = skip < 0 ? 0 : skip;
    // The next index moves only past a frame that went in: a frame the host could not insert
    // leaves no gap, and no later insert lands past the array's end.
    for (int32_t i = first, k = 0; i < n; ++i) {
      REALstring text = nullptr;
      if (names[i] != nullptr) text = REALBuildUnicodeString(names[i], int32_t(strlen(names[i])), kREALEncodingUTF8);
      if (REALInsertArrayValue(result, k, text)) ++k;
      if (text != nullptr) REALUnlockString(text);
    }
    // backtrace_symbols puts the pointers and their texts in one allocation, so this single free
    // releases them all.
    free(names);
  }
  FreeMemoryNow(frames);
  return result;
}
