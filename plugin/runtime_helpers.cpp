/*
 * Builds exceptions, strings and memory blocks from the host wrappers, and adds raw memory,
 * handles and variant types. Failure shows mostly as a null result; REALBuildMemoryblock also
 * raises an exception when the host gives it no block. A string or block that a builder returns
 * carries a reference for the caller to release, as RaiseException does with its text.
 * RaiseException itself returns, so its caller must still leave the method.
 */
#include "plugin/runtime_helpers.h"

#include <cstdlib>
#include <cstring>

#include "plugin/rb_encodings.h"
#include "platform/memory.h"
#include "platform/threads.h"

void RaiseException(const char *className, const char *message, uint32_t encoding) {
  (void)encoding;  // messages are always built as ASCII
  REALstring text = nullptr;
  if (message != nullptr) text = REALBuildUnicodeString(message, int32_t(strlen(message)), kREALEncodingASCII);
  REALobject exception = REALnewInstance(className);
  // A class the host cannot create falls back to RuntimeException; if that fails too, nothing is
  // raised and only the text is released.
  if (exception == nullptr) exception = REALnewInstance("RuntimeException");
  if (exception != nullptr) {
    REALSetPropValue(exception, "Message", text);
    REALRaiseException(exception);
    REALUnlockObject(exception);
  }
  if (text != nullptr) REALUnlockString(text);
}

namespace {

// Builds a host string of UTF-16 units, tags it and hands back the host's UTF-8 conversion.
REALstring ConvertUnitsToUTF8(REALstring units) {
  // The tag comes first because the conversion is told only its target encoding. The caller's
  // reference to units is used up here.
  REALSetStringEncoding(units, kREALEncodingUTF16);
  REALstring utf8 = REALConvertString(units, kREALEncodingUTF8);
  REALUnlockString(units);
  return utf8;
}

// UTF-32 input keeps the low 16 bits of each unit; up to 199 units fit the local buffer.
REALstring BuildFromUTF32(const void *bytes, int32_t length) {
  constexpr int32_t kLocalUnits = 200;
  int32_t n = length / 4;
  uint16_t local[kLocalUnits];
  uint16_t *units = local;
  // 799 bytes make 199 units and stay local; 800 make 200 and go to the heap.
  if (length >= 800) {
    units = static_cast<uint16_t *>(AllocateClearMemory(int64_t(n) * 2 + 4));
    if (units == nullptr) return nullptr;
  }
  const auto *in = static_cast<const uint8_t *>(bytes);
  for (int32_t i = 0; i < n; ++i) {
    uint32_t unit;
    memcpy(&unit, in + 4 * i, 4);
    units[i] = uint16_t(unit & 0xFFFF);
  }
  REALstring built = originalREALBuildString(units, n * 2);
  if (units != local) FreeMemoryNow(units);
  if (built == nullptr) return REALConvertString(nullptr, kREALEncodingUTF8);
  return ConvertUnitsToUTF8(built);
}

}  // namespace

// UTF-16 and UTF-32 input comes back as UTF-8, while other bytes are kept and tagged with the
// given encoding. Empty input gives null, which the host takes as the empty string.
REALstring REALBuildUnicodeString(const void *bytes, int32_t length, uint32_t encoding) {
  if (bytes == nullptr || length <= 0) return nullptr;
  if (encoding == kREALEncodingUTF32) return BuildFromUTF32(bytes, length);
  REALstring built = originalREALBuildString(bytes, length);
  if (built == nullptr) return nullptr;
  if (encoding == kREALEncodingUTF16) return ConvertUnitsToUTF8(built);
  REALSetStringEncoding(built, encoding);
  return built;
}

REALmemoryBlock REALBuildMemoryblock(const void *bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  REALmemoryBlock block = REALNewMemoryBlock(length);
  if (block == nullptr) {
    RaiseException("OutOfMemoryException", "Failed to allocate memory for memoryblock.", kREALEncodingASCII);
    return nullptr;
  }
  void *data = REALMemoryBlockGetPtr(block);
  if (data == nullptr) {
    // Without a data pointer the new block is of no use, so its reference is dropped here.
    REALUnlockObject(reinterpret_cast<REALobject>(block));
    return nullptr;
  }
  memcpy(data, bytes, size_t(length));
  return block;
}

bool REALObjectIsA(REALobject object, const char *className) {
  if (object == nullptr) return false;
  REALclassRef cls = REALGetClassRef(className);
  if (cls == nullptr) return false;
  // The REALclassRef argument selects the host wrapper, so this is not recursion.
  return REALObjectIsA(object, cls);
}

void ClearMemory(void *address, uint32_t count) { memset(address, 0, count); }

void *AllocateClearMemory(int64_t size) {
  // 2147483647 bytes is the largest request passed on; 2147483648 gives null.
  if (size < 0 || size >= (int64_t(1) << 31)) return nullptr;
  return calloc(1, size_t(size));
}

void *AllocateMemory(int64_t size) {
  if (size < 0 || size >= (int64_t(1) << 31)) return nullptr;
  return malloc(size_t(size));
}

void FreeMemoryNow(void *address) { free(address); }

Handle allocateHandle(int64_t size) {
  if (size < 0 || size >= (int64_t(1) << 31)) return nullptr;
  return NewHandle(Size(size));
}

Handle resizeHandle(Handle handle, int64_t size) {
  // The last accepted size is 2147483632. Outside the range the handle is disposed of, so callers
  // must replace their handle with the result.
  if (size >= 0 && size < 0x7FFFFFF1) {
    SetHandleSize(handle, Size(size));
    return handle;
  }
  DisposeHandle(handle);
  return nullptr;
}

int64_t getHandleSize(Handle handle) { return handle == nullptr ? 0 : GetHandleSize(handle); }

void *lockHandle(Handle handle) {
  if (handle == nullptr) return nullptr;
  HLock(handle);
  return *handle;
}

void unlockHandle(Handle handle) { HUnlock(handle); }

void freeHandle(Handle handle) { DisposeHandle(handle); }

namespace {
using VarTypeMethod = int32_t (*)(REALobject);
std::atomic<VarTypeMethod> gVarTypeMethod{nullptr};
}  // namespace

int32_t GetVariantType(REALobject variant) {
  VarTypeMethod varType = zkt_entry::Cached(gVarTypeMethod);
  // A failed lookup stores null and is tried again next time; meanwhile the Type property answers,
  // or 0 if it cannot be read.
  if (varType == nullptr) {
    varType = reinterpret_cast<VarTypeMethod>(REALLoadFrameworkMethod("VarType(value As Variant) As Int32"));
    gVarTypeMethod.store(varType, std::memory_order_release);
  }
  if (varType != nullptr) return varType(variant);
  int32_t type = 0;
  REALGetPropValue(variant, "Type", &type);
  return type;
}

bool isMainThread() { return pthread_main_np() != 0; }
