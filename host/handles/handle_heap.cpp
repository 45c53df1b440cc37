#include "host/handles/handle_heap.h"

#include <cstdlib>
#include <cstring>

#include "host/address_sanitizer.h"

#if defined(ZKT_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define ZKT_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ZKT_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ZKT_POISON(address, size) ((void)(address), (void)(size))
#define ZKT_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace zkthost {

// Sixteen bytes before every record, keeping the record itself 16-byte aligned. A free slot is
// linked into its size class's queue through `nextFree`, so reuse allocates nothing.
struct alignas(16) RecordSlot {
  RecordSlot *nextFree;
  uint32_t magic;
  uint8_t live;
  uint8_t kind;
};

namespace {

// Chunks are aligned to their size, so the chunk of an address is the address rounded down.
constexpr size_t kChunkSize = size_t(1) << 20;
constexpr size_t kLargestSlot = kChunkSize / 16;
constexpr uint32_t kMagic = 0x5A4B5452;  // "ZKTR"

struct ChunkHeader {
  uint32_t magic;
  uint32_t slotSize;
  uint32_t firstSlot;  // offset of the first slot from the chunk's start
  uint32_t slotCount;
  uint32_t liveCount;  // lets a walk over the live records skip empty chunks
  // Slots are carved from the chunk's start as they are first needed; beyond the carved ones the
  // memory is as the system gave it, never touched and never read.
  uint32_t carved;
  // 2^32 / (slotSize / 16), rounded up: which slot an offset falls in, without a division.
  uint64_t slotReciprocal;
  void *sizeClass;  // the heap's SizeClass whose slots these are
};

static_assert(sizeof(RecordSlot) == 16);
constexpr size_t kFirstSlot = 64;
static_assert(sizeof(ChunkHeader) <= kFirstSlot);

ChunkHeader *chunkHeader(const void *address) {
  return reinterpret_cast<ChunkHeader *>(reinterpret_cast<uintptr_t>(address) & ~(kChunkSize - 1));
}

RecordSlot *headerOf(const void *record) {
  return reinterpret_cast<RecordSlot *>(const_cast<unsigned char *>(static_cast<const unsigned char *>(record)) -
                                        sizeof(RecordSlot));
}

}  // namespace

void HandleHeap::enqueue(SizeClass &cls, RecordSlot *slot) {
  slot->nextFree = nullptr;
  if (cls.lastFree != nullptr)
    cls.lastFree->nextFree = slot;
  else
    cls.firstFree = slot;
  cls.lastFree = slot;
}

HandleHeap::~HandleHeap() {
  chunks_.forEach([](const Chunk &c) {
    free(const_cast<void *>(c.key));
    free(c.truths);
  });
  large_.forEach([](const LargeRecord &r) {
    free(headerOf(r.key));
    free(r.truth);
  });
}

HandleHeap::SizeClass *HandleHeap::classOf(size_t slotSize) {
  SizeClass &cls = slotSize <= 16 * kFlatClasses ? flat_[slotSize / 16 - 1] : wide_[slotSize];
  cls.slotSize = slotSize;
  return &cls;
}

unsigned char *HandleHeap::newChunk(SizeClass &cls) {
  const size_t slotSize = cls.slotSize;
  const uint32_t slotCount = uint32_t((kChunkSize - kFirstSlot) / slotSize);
  auto *chunk = static_cast<unsigned char *>(aligned_alloc(kChunkSize, kChunkSize));
  // Not zero-filled: each truth is cleared when its slot is handed out.
  auto *truths = static_cast<HandleTruth *>(malloc(size_t(slotCount) * sizeof(HandleTruth)));
  bool added;
  Chunk *entry = chunk != nullptr && truths != nullptr ? chunks_.insert(chunk, added) : nullptr;
  if (entry == nullptr) {
    free(chunk);
    free(truths);
    return nullptr;
  }
  entry->truths = truths;
  const uint64_t units = slotSize / 16;
  auto *header = reinterpret_cast<ChunkHeader *>(chunk);
  *header = ChunkHeader{kMagic, uint32_t(slotSize), uint32_t(kFirstSlot), slotCount,
                        0, 0, ((uint64_t(1) << 32) + units - 1) / units, &cls};
  ZKT_POISON(chunk + kFirstSlot, kChunkSize - kFirstSlot);
  return chunk;
}

RecordSlot *HandleHeap::takeSlot(SizeClass &cls) {
  // Fresh slots of the newest chunk first, then released ones oldest first: the order in which a
  // queue holding all of a new chunk's slots ahead of every later release would hand them out.
  if (cls.carving != nullptr) {
    auto *header = reinterpret_cast<ChunkHeader *>(cls.carving);
    auto *slot = reinterpret_cast<RecordSlot *>(cls.carving + kFirstSlot + size_t(header->carved) * cls.slotSize);
    if (++header->carved == header->slotCount) cls.carving = nullptr;
    return slot;
  }
  if (cls.firstFree != nullptr) {
    RecordSlot *slot = cls.firstFree;
    cls.firstFree = slot->nextFree;
    if (cls.firstFree == nullptr) cls.lastFree = nullptr;
    return slot;
  }
  cls.carving = newChunk(cls);
  return cls.carving == nullptr ? nullptr : takeSlot(cls);
}

void *HandleHeap::allocate(HandleKind kind, size_t size, HandleTruth *&truth) {
  size_t slotSize = (sizeof(RecordSlot) + size + 15) & ~size_t(15);
  RecordSlot *slot;
  if (slotSize > kLargestSlot) {
    slot = static_cast<RecordSlot *>(aligned_alloc(16, slotSize));
    truth = static_cast<HandleTruth *>(malloc(sizeof(HandleTruth)));
    bool added;
    LargeRecord *large = slot != nullptr && truth != nullptr ? large_.insert(slot + 1, added) : nullptr;
    if (large == nullptr) {
      free(slot);
      free(truth);
      return nullptr;
    }
    large->kind = kind;
    large->truth = truth;
  } else {
    slot = takeSlot(*classOf(slotSize));
    if (slot == nullptr) return nullptr;
    ZKT_UNPOISON(slot, slotSize);
    ++chunkHeader(slot)->liveCount;
    uint32_t number = 0;
    truth = &chunkOf(slot + 1, number)->truths[number];
    *truth = HandleTruth{};
  }
  memset(slot, 0, slotSize);
  slot->magic = kMagic;
  slot->live = 1;
  slot->kind = uint8_t(kind);
  // The slot's bytes past the record's size are not the record's: the address sanitizer sees a
  // write past its end as it would past an allocation of its own.
  if (slotSize <= kLargestSlot)
    ZKT_POISON(reinterpret_cast<unsigned char *>(slot + 1) + size, slotSize - sizeof(RecordSlot) - size);
  return slot + 1;
}

inline const HandleHeap::Chunk *HandleHeap::chunkOf(const void *record, uint32_t &number) const {
  auto address = reinterpret_cast<uintptr_t>(record);
  auto *chunk = reinterpret_cast<const unsigned char *>(address & ~(kChunkSize - 1));
  const Chunk *entry = chunks_.find(chunk);
  if (entry == nullptr) return nullptr;
  auto *header = reinterpret_cast<const ChunkHeader *>(chunk);
  const uint32_t offset = uint32_t(address - reinterpret_cast<uintptr_t>(chunk));
  if (offset < header->firstSlot + sizeof(RecordSlot) || offset % 16 != 0) return nullptr;
  // In units of 16 bytes, offsets are below 2^16 and slot sizes at most 2^12, so the product of
  // the two stays below 2^28 and the reciprocal rounded up gives the exact quotient.
  const uint32_t units = (offset - header->firstSlot - uint32_t(sizeof(RecordSlot))) / 16;
  const uint32_t slot = uint32_t((units * header->slotReciprocal) >> 32);
  if (slot * (header->slotSize / 16) != units || slot >= header->carved) return nullptr;
  number = slot;
  return entry;
}

std::optional<HandleKind> HandleHeap::kindOf(const void *record) const {
  if (record == nullptr) return std::nullopt;
  uint32_t number;
  if (chunkOf(record, number) == nullptr) {
    const LargeRecord *large = large_.find(record);
    if (large == nullptr) return std::nullopt;
    return large->kind;
  }
  const RecordSlot *slot = headerOf(record);
  if (slot->magic != kMagic || !slot->live) return std::nullopt;
  return HandleKind(slot->kind);
}

HandleTruth *HandleHeap::truthOf(const void *record, HandleKind kind) const {
  if (record == nullptr) return nullptr;
  uint32_t number;
  if (const Chunk *chunk = chunkOf(record, number)) {
    const RecordSlot *slot = headerOf(record);
    if (slot->magic != kMagic || !slot->live || HandleKind(slot->kind) != kind) return nullptr;
    return &chunk->truths[number];
  }
  const LargeRecord *large = large_.find(record);
  return large != nullptr && large->kind == kind ? large->truth : nullptr;
}

void HandleHeap::release(void *record) {
  RecordSlot *slot = headerOf(record);
  uint32_t number;
  if (const Chunk *chunk = chunkOf(record, number)) {
    auto *header = chunkHeader(chunk->key);
    slot->live = 0;
    --header->liveCount;
    // What a released record held may not be read any more: the address sanitizer watches it.
    ZKT_POISON(record, header->slotSize - sizeof(RecordSlot));
    enqueue(*static_cast<SizeClass *>(header->sizeClass), slot);
    return;
  }
  if (LargeRecord *large = large_.find(record)) {
    free(large->truth);
    large_.erase(large);
    free(slot);
  }
}

void HandleHeap::forEachLive(const std::function<void(void *, HandleKind)> &visit) const {
  chunks_.forEach([&](const Chunk &c) {
    auto *chunk = static_cast<unsigned char *>(const_cast<void *>(c.key));
    auto *header = reinterpret_cast<const ChunkHeader *>(chunk);
    if (header->liveCount == 0) return;
    for (uint32_t i = 0; i < header->carved; ++i) {
      auto *slot = reinterpret_cast<RecordSlot *>(chunk + header->firstSlot + size_t(i) * header->slotSize);
      if (slot->magic == kMagic && slot->live) visit(slot + 1, HandleKind(slot->kind));
    }
  });
  large_.forEach([&](const LargeRecord &r) { visit(const_cast<void *>(r.key), r.kind); });
}

}  // namespace zkthost
