// The host's record heap: slots by size, large records beside the chunks, and what counts as live.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "host/address_sanitizer.h"
#include "host/handles/handle_heap.h"

#if defined(ZKT_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

using zkthost::HandleKind;
using zkthost::HandleHeap;

TEST(HandleHeap, RecordsOfEverySizeAreAlignedZeroedAndLiveUntilReleased) {
  HandleHeap heap;
  struct Case {
    size_t size;
    HandleKind kind;
  };
  const Case cases[] = {{1, HandleKind::String}, {32, HandleKind::Array}, {96, HandleKind::Object},
                        {70000, HandleKind::Object}, {3 << 20, HandleKind::MemoryBlock}};
  for (const Case &c : cases) {
    auto *record = static_cast<unsigned char *>(heap.allocate(c.kind, c.size));
    ASSERT_NE(record, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % 16, 0u) << c.size;
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[c.size - 1], 0);
    EXPECT_EQ(heap.kindOf(record), c.kind) << c.size;
    record[c.size - 1] = 1;
    heap.release(record);
    EXPECT_FALSE(heap.kindOf(record)) << c.size;
  }
}

TEST(HandleHeap, ReleasedSlotsAreReusedOldestFirstAndEnumerationSeesOnlyLiveOnes) {
  HandleHeap heap;
  void *a = heap.allocate(HandleKind::String, 24);
  void *b = heap.allocate(HandleKind::String, 24);
  void *c = heap.allocate(HandleKind::Object, 24);
  heap.release(a);
  std::set<void *> live;
  heap.forEachLive([&](void *record, HandleKind) { live.insert(record); });
  EXPECT_EQ(live, (std::set<void *>{b, c}));
  // A fresh chunk holds many free slots; the one just released comes after all of them.
  void *d = heap.allocate(HandleKind::String, 24);
  EXPECT_NE(d, a);
  heap.release(b);
  heap.release(c);
  heap.release(d);
}

// Slots are carved as they are needed: one past the last one handed out is nothing the heap knows,
// whatever the memory there holds, and it becomes a record once it is handed out.
TEST(HandleHeap, OnlySlotsHandedOutCountAndFreshOnesComeBeforeReleasedOnes) {
  HandleHeap heap;
  auto *first = static_cast<unsigned char *>(heap.allocate(HandleKind::String, 24));
  auto *second = static_cast<unsigned char *>(heap.allocate(HandleKind::String, 24));
  const ptrdiff_t slot = second - first;
  ASSERT_GT(slot, 0) << "carved from the chunk's start";
  unsigned char *next = second + slot;
  EXPECT_FALSE(heap.kindOf(next));
  heap.release(first);
  // The fresh slot after `second` comes before the released `first`.
  EXPECT_EQ(heap.allocate(HandleKind::Array, 24), next);
  EXPECT_EQ(heap.kindOf(next), HandleKind::Array);
  std::set<void *> live;
  heap.forEachLive([&](void *record, HandleKind) { live.insert(record); });
  EXPECT_EQ(live, (std::set<void *>{second, next}));
  heap.release(second);
  heap.release(next);
}

// A chunk's slots run out, and the next record comes from the oldest released slot, not a new chunk.
TEST(HandleHeap, ReleasedSlotsServeOnceAChunksFreshSlotsAreUsed) {
  HandleHeap heap;
  const size_t size = 65536 - 16;  // 64 KiB slots: fifteen to a 1 MiB chunk, which keeps room for its header
  std::vector<void *> records;
  for (int i = 0; i < 15; ++i) records.push_back(heap.allocate(HandleKind::MemoryBlock, size));
  heap.release(records[3]);
  heap.release(records[1]);
  EXPECT_EQ(heap.allocate(HandleKind::MemoryBlock, size), records[3]);
  EXPECT_EQ(heap.allocate(HandleKind::MemoryBlock, size), records[1]);
  void *fromNewChunk = heap.allocate(HandleKind::MemoryBlock, size);
  EXPECT_NE(reinterpret_cast<uintptr_t>(fromNewChunk) >> 20, reinterpret_cast<uintptr_t>(records[0]) >> 20);
  for (void *r : records) heap.release(r);
  heap.release(fromNewChunk);
}

// Within a chunk only the start of a slot handed out is a record: every other address, 16-byte
// aligned or not, inside a record or between records, is none, for slot sizes of many factors.
TEST(HandleHeap, OnlyTheStartOfASlotHandedOutIsARecord) {
  for (size_t size : {24, 96, 1000, 4000, 65520}) {
    HandleHeap heap;
    std::vector<unsigned char *> records;
    for (int i = 0; i < 3; ++i) records.push_back(static_cast<unsigned char *>(heap.allocate(HandleKind::Object, size)));
    const uintptr_t chunk = reinterpret_cast<uintptr_t>(records[0]) & ~uintptr_t((1 << 20) - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(records[2]) + 2 * (records[1] - records[0]);
    int found = 0;
    for (uintptr_t address = chunk; address < end; address += address % 16 == 0 ? 1 : 15) {
      const auto *at = reinterpret_cast<const unsigned char *>(address);
      const bool isRecord = at == records[0] || at == records[1] || at == records[2];
      EXPECT_EQ(heap.kindOf(at).has_value(), isRecord) << size << " at offset " << address - chunk;
      found += isRecord;
    }
    EXPECT_EQ(found, 3) << size;
    for (unsigned char *r : records) heap.release(r);
  }
}

// Slots of up to 1 KiB and larger ones are kept apart: at that boundary, and on either side, a
// released slot comes back to a record of its own size once its chunk has none fresh, and never
// to a record of the size beside it.
TEST(HandleHeap, AReleasedSlotServesItsOwnSizeOnEitherSideOfTheSmallClasses) {
  struct Case {
    size_t size;       // filling a whole chunk
    size_t neighbour;  // one slot size up or down
  };
  const Case cases[] = {{1008, 1024}, {1024, 1008}, {992, 1008}, {1040, 1024}};
  for (const Case &c : cases) {
    HandleHeap heap;
    const size_t perChunk = ((size_t(1) << 20) - 64) / (c.size + 16);
    std::vector<void *> records;
    for (size_t i = 0; i < perChunk; ++i) records.push_back(heap.allocate(HandleKind::Object, c.size));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(records.front()) >> 20, reinterpret_cast<uintptr_t>(records.back()) >> 20)
        << c.size << ": one chunk";
    heap.release(records[5]);
    void *other = heap.allocate(HandleKind::String, c.neighbour);
    EXPECT_NE(other, records[5]) << c.size;
    EXPECT_EQ(heap.allocate(HandleKind::Array, c.size), records[5]) << c.size;
    EXPECT_EQ(heap.kindOf(records[5]), HandleKind::Array) << c.size;
    EXPECT_EQ(heap.kindOf(other), HandleKind::String) << c.size;
    heap.release(other);
    for (void *r : records) heap.release(r);
  }
}

// The heap poisons what no record owns, and the checks below are built, in every build with the
// address sanitizer, whichever compiler made it.
TEST(HandleHeap, TheAddressSanitizerIsSeenExactlyInTheSanitizerBuilds) {
#if defined(ZKT_ADDRESS_SANITIZER)
  constexpr bool seen = true;
#else
  constexpr bool seen = false;
#endif
  EXPECT_EQ(seen, bool(ZKT_SANITIZER_BUILD));
}

#if defined(ZKT_ADDRESS_SANITIZER)
// A record is exactly its size to the address sanitizer: the rest of its slot is not the record's.
TEST(HandleHeap, TheBytesOfASlotPastItsRecordAreUnaddressable) {
  HandleHeap heap;
  for (size_t size : {1, 24, 113, 129, 1000}) {
    auto *record = static_cast<unsigned char *>(heap.allocate(HandleKind::MemoryBlock, size));
    EXPECT_FALSE(__asan_address_is_poisoned(record + size - 1)) << size;
    EXPECT_TRUE(__asan_address_is_poisoned(record + size)) << size;
    EXPECT_EQ(__asan_region_is_poisoned(record, size), nullptr) << size;
    heap.release(record);
  }
}
#endif
