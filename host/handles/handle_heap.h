// The memory the host's records live in. Records are carved, as they are first needed, from 1 MiB
// chunks aligned to their size, each slot preceded by a small header that says whether it holds a live record and of what
// kind. So the ledger tells a live handle from a dead or foreign address with one hash look-up of
// the address rounded down to its chunk, and then the header beside the record, in the record's
// own cache line. Records too large for a chunk are kept in a table of their own. Beside every
// record, in memory of the host's own, the heap keeps the record's truth (HandleTruth): the
// words the host relies on, which the ledger fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "host/address_table.h"
#include "host/handles/handle_records.h"

namespace zkthost {

struct RecordSlot;  // the header in front of every record

class HandleHeap {
 public:
  HandleHeap() = default;
  ~HandleHeap();
  HandleHeap(const HandleHeap &) = delete;
  HandleHeap &operator=(const HandleHeap &) = delete;

  // A zero-filled record of `size` bytes, 16-byte aligned, marked live as `kind`, with its truth
  // zero-filled in `truth`.
  void *allocate(HandleKind kind, size_t size, HandleTruth *&truth);
  void *allocate(HandleKind kind, size_t size) {
    HandleTruth *truth;
    return allocate(kind, size, truth);
  }
  // Marks the record dead and keeps its slot for reuse.
  void release(void *record);
  // The kind of a live record; nothing for a dead one or an address the heap never gave out.
  std::optional<HandleKind> kindOf(const void *record) const;
  // The truth of a live record of that kind; null for anything else. As cheap as kindOf.
  HandleTruth *truthOf(const void *record, HandleKind kind) const;
  void forEachLive(const std::function<void(void *, HandleKind)> &visit) const;

 private:
  // Free slots are reused oldest first, so a handle kept after its release stays dead for as
  // long as possible. Each chunk names its size class, so a release looks nothing up.
  struct SizeClass {
    size_t slotSize = 0;
    unsigned char *carving = nullptr;  // the chunk with slots never handed out, if any
    RecordSlot *firstFree = nullptr;
    RecordSlot *lastFree = nullptr;
  };
  static void enqueue(SizeClass &cls, RecordSlot *slot);
  SizeClass *classOf(size_t slotSize);
  unsigned char *newChunk(SizeClass &cls);
  RecordSlot *takeSlot(SizeClass &cls);
  struct Chunk {
    const void *key;      // the chunk's first byte
    HandleTruth *truths;  // one for each slot, in the host's own memory
  };
  // The chunk holding a slot's record, and the slot's number in it; null for an address that is
  // no slot's.
  const Chunk *chunkOf(const void *record, uint32_t &slot) const;
  // Records too large for a chunk, with their kinds and truths.
  struct LargeRecord {
    const void *key;  // the record
    HandleKind kind;
    HandleTruth *truth;
  };
  // The size classes of the records the host makes on every call (strings, memory blocks, most
  // objects) sit in a flat array by slot size; the rare larger ones in a map, whose entries stay
  // where they are as it grows.
  static constexpr size_t kFlatClasses = 64;  // slots of up to 1 KiB
  SizeClass flat_[kFlatClasses];
  std::unordered_map<size_t, SizeClass> wide_;
  AddressTable<Chunk> chunks_;
  AddressTable<LargeRecord> large_;
};

}  // namespace zkthost
