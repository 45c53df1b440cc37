/*
 * Collects bytes in a resizable handle and turns them into one host string, and converts platform
 * strings through a temporary C buffer. A buffer goes from InitUTF8 through AddBinary or AddString
 * to Finish. A null handle marks it as closed: further additions are ignored and Finish returns
 * null, so callers can check for failure once, at the end.
 */
#include "text/string_building.h"

#include <cstring>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"

namespace {

void Discard(AsciiStringHandle &buffer) {
  if (buffer.handle != nullptr) freeHandle(buffer.handle);
  buffer.handle = nullptr;
  buffer.capacityBytes = 0;
  buffer.usedBytes = 0;
}

}  // namespace

bool InitUTF8(AsciiStringHandle &buffer, int32_t capacity) {
  buffer.encoding = kREALEncodingUTF8;
  buffer.usedBytes = 0;
  buffer.handle = allocateHandle(capacity);
  buffer.capacityBytes = buffer.handle != nullptr ? capacity : 0;
  return buffer.handle != nullptr;
}

void AddBinary(AsciiStringHandle &buffer, const void *bytes, int32_t count) {
  if (count <= 0 || buffer.handle == nullptr) return;
  // Four bytes always stay free; growth goes to 4096 bytes past need in one step.
  int64_t need = int64_t(buffer.usedBytes) + count + 4;
  // With 10 bytes used, 100 to add and a capacity of 64, need is 114 and the handle is resized to
  // 4210. The sums are made in 64 bits so that they cannot wrap.
  if (need > buffer.capacityBytes) {
    buffer.handle = resizeHandle(buffer.handle, int64_t(buffer.usedBytes) + count + 4100);
    buffer.capacityBytes = int32_t(getHandleSize(buffer.handle));
  }
  if (buffer.capacityBytes < need) {
    // When the block stays too small, everything collected so far is dropped, so a truncated
    // string is never built.
    Discard(buffer);
    return;
  }
  auto *block = static_cast<uint8_t *>(lockHandle(buffer.handle));
  if (block == nullptr) return;
  const auto *in = static_cast<const uint8_t *>(bytes);
  for (int32_t i = 0; i < count; ++i) block[buffer.usedBytes++] = in[i];
  unlockHandle(buffer.handle);
}

void AddString(AsciiStringHandle &buffer, const char *text) {
  if (text != nullptr) AddBinary(buffer, text, int32_t(strlen(text)));
}

REALstring Finish(AsciiStringHandle &buffer) {
  if (buffer.handle == nullptr) return nullptr;
  void *bytes = lockHandle(buffer.handle);
  REALstring result = REALBuildUnicodeString(bytes, buffer.usedBytes, buffer.encoding);
  unlockHandle(buffer.handle);
  // Releases the block even when no string could be built.
  Discard(buffer);
  return result;
}

REALstring CFString2RBString(CFStringRef text) {
  if (text == nullptr) return nullptr;
  CFIndex n = CFStringGetLength(text);
  if (n <= 0) return nullptr;
  // Six bytes a unit is twice what UTF-8 needs at most, so the conversion never lacks room.
  char local[601] = {};
  char *buffer = local;
  CFIndex size = 600;
  // 99 units need at most 297 bytes and a zero, which fit in local; from 100 on the heap is used.
  if (n >= 100) {
    size = n * 6;
    buffer = static_cast<char *>(AllocateClearMemory(size));
    if (buffer == nullptr) return nullptr;
  }
  REALstring result = nullptr;
  if (CFStringGetCString(text, buffer, size, kREALEncodingUTF8))
    result = REALBuildUnicodeString(buffer, int32_t(strlen(buffer)), kREALEncodingUTF8);
  if (buffer != local) FreeMemoryNow(buffer);
  return result;
}
