// The checksum the host takes of a string it lends the plug-in for reading (when it is first lent,
// and again when the loan ends), against a copy of the same bytes: it must run at the speed of
// memory, whatever the string's size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/paired.h"
#include "host/handles/byte_sum.h"

namespace {

void LentStringSumAgainstACopy(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  std::vector<unsigned char> bytes(size), copy(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  const int64_t reps = size >= (size_t(8) << 20) ? 2 : 16;
  zktbench::MeasurePaired(
      state, reps, 1.5, size >= (size_t(8) << 20) ? "lent string sum / memcpy, 16 MiB" : "lent string sum / memcpy, 1 MiB",
      [&] { benchmark::DoNotOptimize(zkthost::byteSum(bytes.data(), size)); },
      [&] {
        memcpy(copy.data(), bytes.data(), size);
        benchmark::ClobberMemory();
      });
}
BENCHMARK(LentStringSumAgainstACopy)->Arg(1 << 20)->Arg(16 << 20)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
