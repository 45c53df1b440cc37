// The host's record heap: slots by size, large records beside the chunks, and what counts as live.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "host/record_heap.h"

using zkthost::HandleKind;
using zkthost::RecordHeap;

TEST(RecordHeap, RecordsOfEverySizeAreAlignedZeroedAndLiveUntilReleased) {
  RecordHeap heap;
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

TEST(RecordHeap, ReleasedSlotsAreReusedOldestFirstAndEnumerationSeesOnlyLiveOnes) {
  RecordHeap heap;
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
