// What a host wrapper costs once bound: a call through REALGetStringEncoding against a call of
// the very same host function through the address the resolver gives.
#include <benchmark/benchmark.h>

#include "bench/bench_host.h"
#include "plugin/host_services.h"

namespace {

// The string every call asks the encoding of.
REALstring Text() {
  static zkthost::Value text = loadedHost().utf8("abc");
  return static_cast<REALstring>(text.handle());
}

void BM_DirectHostCall(benchmark::State &state) {
  REALstring s = Text();
  auto direct = reinterpret_cast<uint32_t (*)(REALstring)>(zkthost::Host::resolve("REALGetStringEncoding"));
  benchmark::DoNotOptimize(direct);
  for (auto _ : state) benchmark::DoNotOptimize(direct(s));
}

void BM_WrapperCall(benchmark::State &state) {
  REALstring s = Text();
  REALGetStringEncoding(s);  // binds the cache
  for (auto _ : state) benchmark::DoNotOptimize(REALGetStringEncoding(s));
}

}  // namespace

BENCHMARK(BM_DirectHostCall);
BENCHMARK(BM_WrapperCall);
BENCHMARK_MAIN();
