// A text view of a UTF-8 string in its own encoding hands out the host's bytes rather than a copy:
// its cost does not grow with the string. It is the fixed cost of the host calls behind it (the
// encoding test, the string data and its disposal), far above reading the host's record directly
// but below one copy of the bytes from some ten kilobytes on. The goal compares the view of a
// 16 MiB string with that of a 1 KiB one, alternated in blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/bench_host.h"
#include "bench/paired.h"
#include "host/host.h"
#include "text/text_views.h"

namespace {

void BM_HostBytesDirectly(benchmark::State &state) {
  zkthost::Value s = loadedHost().utf8(std::string(size_t(state.range(0)), 'x'));
  for (auto _ : state) {
    auto *record = static_cast<zkthost::StringRecord *>(s.handle());
    const unsigned char *text = record->storage + 1;
    benchmark::DoNotOptimize(text[0] + text[record->length - 1]);
  }
}

// The first and last byte through a UTF-8 view of `s`.
void ReadThroughView(const zkthost::Value &s) {
  rbText view(static_cast<REALstring>(s.handle()));
  const uint8_t *text = view.GetUTF8();
  benchmark::DoNotOptimize(text[0] + text[view.LengthUTF8() - 1]);
}

void BM_ViewGetUTF8(benchmark::State &state) {
  zkthost::Value s = loadedHost().utf8(std::string(size_t(state.range(0)), 'x'));
  for (auto _ : state) ReadThroughView(s);
}

void BM_ViewGetUTF8_16MiBAgainst1KiB(benchmark::State &state) {
  zkthost::Value large = loadedHost().utf8(std::string(size_t(16) << 20, 'x'));
  zkthost::Value small = loadedHost().utf8(std::string(size_t(1) << 10, 'x'));
  zktbench::MeasurePaired(
      state, 500, 1.05, "GetUTF8 view of 16 MiB / of 1 KiB", [&] { ReadThroughView(large); },
      [&] { ReadThroughView(small); });
}

// What one copy of the bytes would cost, for scale.
void BM_CopyOfTheBytes(benchmark::State &state) {
  std::string from(size_t(state.range(0)), 'x'), to(size_t(state.range(0)), 'y');
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_CopyOfTheBytes)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_HostBytesDirectly)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_ViewGetUTF8)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_ViewGetUTF8_16MiBAgainst1KiB)->Iterations(2000);
BENCHMARK_MAIN();
