#include "platform/memory.h"
#include "platform/test_controls.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/cf_internal.h"

namespace {

constexpr UInt32 kLiveMark = 0x484E444C;  // 'HNDL'
constexpr UInt32 kDeadMark = 0x44454144;  // 'DEAD'

// The master pointer comes first, so a Handle is the address of its block record.
struct Block {
  Ptr master;
  Size size;
  Size capacity;  // bytes allocated at master; a locked block grows only up to this
  bool locked;
  UInt32 mark;
};
static_assert(offsetof(Block, master) == 0);

thread_local OSErr tMemError = noErr;
std::atomic<Size> gMemoryLimit{0};
std::atomic<size_t> gLiveHandles{0};

bool CanProvide(Size bytes) {
  const Size limit = gMemoryLimit.load(std::memory_order_relaxed);
  return bytes >= 0 && (limit <= 0 || bytes <= limit);
}

// Zero-byte blocks still get a distinct address, so *h of an empty handle is not NULL.
Ptr Allocate(Size bytes) { return static_cast<Ptr>(std::malloc(bytes > 0 ? bytes : 1)); }

Block *BlockOf(Handle h, const char *function) {
  auto *block = reinterpret_cast<Block *>(h);
  if (block->mark != kLiveMark)
    zkt::Fatal("%s: %p is not a live handle%s", function, static_cast<void *>(h),
               block->mark == kDeadMark ? " (already disposed of)" : "");
  return block;
}

Handle Create(Size byteCount, bool clear) {
  if (!CanProvide(byteCount)) {
    tMemError = memFullErr;
    return nullptr;
  }
  Ptr bytes = Allocate(byteCount);
  auto *block = static_cast<Block *>(std::malloc(sizeof(Block)));
  if (bytes == nullptr || block == nullptr) {
    std::free(bytes);
    std::free(block);
    tMemError = memFullErr;
    return nullptr;
  }
  if (clear && byteCount > 0) std::memset(bytes, 0, static_cast<size_t>(byteCount));
  *block = Block{bytes, byteCount, byteCount, false, kLiveMark};
  gLiveHandles.fetch_add(1, std::memory_order_relaxed);
  tMemError = noErr;
  return &block->master;
}

}  // namespace

Handle NewHandle(Size byteCount) { return Create(byteCount, false); }

Handle NewHandleClear(Size byteCount) { return Create(byteCount, true); }

void SetHandleSize(Handle h, Size newSize) {
  if (h == nullptr) {
    tMemError = nilHandleErr;
    return;
  }
  Block *block = BlockOf(h, "SetHandleSize");
  if (!CanProvide(newSize)) {
    tMemError = memFullErr;
    return;
  }
  if (newSize <= block->size || (block->locked && newSize <= block->capacity)) {
    block->size = newSize;
    tMemError = noErr;
    return;
  }
  if (block->locked) {
    tMemError = memFullErr;
    return;
  }
  // Growing an unlocked block always moves it, as a compacting heap may: callers that
  // keep a pointer into the old bytes across the call are caught at once.
  Ptr moved = Allocate(newSize);
  if (moved == nullptr) {
    tMemError = memFullErr;
    return;
  }
  if (block->size > 0) std::memcpy(moved, block->master, static_cast<size_t>(block->size));
  std::free(block->master);
  block->master = moved;
  block->size = newSize;
  block->capacity = newSize;
  tMemError = noErr;
}

Size GetHandleSize(Handle h) {
  if (h == nullptr) {
    tMemError = nilHandleErr;
    return 0;
  }
  const Size size = BlockOf(h, "GetHandleSize")->size;
  tMemError = noErr;
  return size;
}

void HLock(Handle h) {
  if (h == nullptr) {
    tMemError = nilHandleErr;
    return;
  }
  BlockOf(h, "HLock")->locked = true;
  tMemError = noErr;
}

void HUnlock(Handle h) {
  if (h == nullptr) {
    tMemError = nilHandleErr;
    return;
  }
  BlockOf(h, "HUnlock")->locked = false;
  tMemError = noErr;
}

void DisposeHandle(Handle h) {
  tMemError = noErr;
  if (h == nullptr) return;
  Block *block = BlockOf(h, "DisposeHandle");
  block->mark = kDeadMark;
  std::free(block->master);
  std::free(block);
  gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
}

OSErr MemError(void) { return tMemError; }

void ZKTPlatformSetMemoryLimit(Size maxBlockBytes) {
  gMemoryLimit.store(maxBlockBytes, std::memory_order_relaxed);
}

size_t ZKTPlatformLiveHandles(void) { return gLiveHandles.load(std::memory_order_relaxed); }
