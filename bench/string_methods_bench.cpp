// The exclusive-or method against memcpy of the same size: it makes two passes over the bytes (one
// combining them into a work block, the host's copy of that block into the result), so about
// twice memcpy is its floor. And the hash of a 255-byte string per call, beside the same hash
// as an inline loop over a plain buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/bench_host.h"
#include "host/host.h"
#include "methods/string_methods.h"

namespace {

void BM_Memcpy(benchmark::State &state) {
  std::string from(size_t(state.range(0)), 'x'), to(size_t(state.range(0)), 'y');
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_BitwiseXORString(benchmark::State &state) {
  zkthost::Value s = loadedHost().utf8(std::string(size_t(state.range(0)), 'x'));
  for (auto _ : state) {
    REALstring r = BitwiseXORString(static_cast<REALstring>(s.handle()), 0x20);
    benchmark::DoNotOptimize(r);
    REALUnlockString(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

std::string HashText() {
  std::string text(255, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('A' + i % 26);
  return text;
}

void BM_GetHash32_255Bytes(benchmark::State &state) {
  zkthost::Value s = loadedHost().utf8(HashText());
  for (auto _ : state) benchmark::DoNotOptimize(GetHash32(static_cast<REALstring>(s.handle())));
}

// The same hash written as an inline loop over the same bytes, folding as the C locale (the
// benchmark's own) does: the floor for the method, which also reads the string through the host.
void BM_Hash32InlineLoop_255Bytes(benchmark::State &state) {
  const std::string text = HashText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    uint32_t h = uint32_t(text.size()) + 1;
    for (unsigned char b : text) {
      h = (h << 3) | (h >> 29);
      h ^= unsigned(b - 'A') < 26u ? b + 32u : b;
    }
    benchmark::DoNotOptimize(h);
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_BitwiseXORString)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_GetHash32_255Bytes);
BENCHMARK(BM_Hash32InlineLoop_255Bytes);
BENCHMARK_MAIN();
