// What a host wrapper costs once bound: a call through REALGetStringEncoding against a call of
// the very same host function through the address the resolver gives, alternated in blocks so
// that both meet the same load. The host function itself (a ledger check and a field read) is
// most of either call, so the ratio is close to 1 and the goal allows a few percent.
#include <benchmark/benchmark.h>

#include "bench/bench_host.h"
#include "bench/paired.h"
#include "plugin/host_services.h"

namespace {

// The string every call asks the encoding of.
REALstring Text() {
  static zkthost::Value text = loadedHost().utf8("abc");
  return static_cast<REALstring>(text.handle());
}

void BM_WrapperAgainstDirectCall(benchmark::State &state) {
  REALstring s = Text();
  auto direct = reinterpret_cast<uint32_t (*)(REALstring)>(zkthost::Host::resolve("REALGetStringEncoding"));
  benchmark::DoNotOptimize(direct);
  REALGetStringEncoding(s);  // binds the cache
  zktbench::MeasurePaired(
      state, 2000, 1.05, "REALGetStringEncoding wrapper / direct call",
      [&] { benchmark::DoNotOptimize(REALGetStringEncoding(s)); },
      [&] {
        benchmark::DoNotOptimize(direct);
        benchmark::DoNotOptimize(direct(s));
      });
}

}  // namespace

BENCHMARK(BM_WrapperAgainstDirectCall)->Iterations(2000);
BENCHMARK_MAIN();
