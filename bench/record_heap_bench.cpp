// The record heap's first record: what the first string of a call costs a fresh host.
#include <benchmark/benchmark.h>

#include "host/record_heap.h"

namespace {

void FirstRecordOfAFreshHeap(benchmark::State &state) {
  for (auto _ : state) {
    zkthost::RecordHeap heap;
    void *record = heap.allocate(zkthost::HandleKind::String, 32);
    benchmark::DoNotOptimize(record);
    heap.release(record);
  }
}
BENCHMARK(FirstRecordOfAFreshHeap);

}  // namespace

BENCHMARK_MAIN();
