// The record heap: what the first string of a call costs a fresh host, and a record made, looked
// up and released in a heap that has warmed up, as the host does for every record of a call.
#include <benchmark/benchmark.h>

#include "host/handles/handle_heap.h"

namespace {

void FirstRecordOfAFreshHeap(benchmark::State &state) {
  for (auto _ : state) {
    zkthost::HandleHeap heap;
    void *record = heap.allocate(zkthost::HandleKind::String, 32);
    benchmark::DoNotOptimize(record);
    heap.release(record);
  }
}
BENCHMARK(FirstRecordOfAFreshHeap);

// A memory block's record and an object's (slots of up to 1 KiB), and a large object's.
void RecordMadeCheckedAndReleased(benchmark::State &state) {
  zkthost::HandleHeap heap;
  const size_t size = size_t(state.range(0));
  void *kept = heap.allocate(zkthost::HandleKind::Object, size);  // the chunk stays carved
  for (auto _ : state) {
    void *record = heap.allocate(zkthost::HandleKind::MemoryBlock, size);
    if (heap.kindOf(record) != zkthost::HandleKind::MemoryBlock) {
      state.SkipWithError("a record made is not live as its kind");
      break;
    }
    heap.release(record);
  }
  heap.release(kept);
}
BENCHMARK(RecordMadeCheckedAndReleased)->Arg(128)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
