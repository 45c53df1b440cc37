// What a host wrapper costs once bound: a call through REALGetStringEncoding against a call of
// the very same host function through the address the resolver gives.
#include <benchmark/benchmark.h>

#include "host/host.h"
#include "plugin/host_services.h"
#include "plugin/plugin_entry.h"

namespace {

struct Loaded {
  zkthost::Host host;
  zkthost::Value text;
  Loaded() {
    host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
    text = host.utf8("abc");
  }
};

Loaded &loaded() {
  static Loaded instance;
  return instance;
}

void BM_DirectHostCall(benchmark::State &state) {
  auto s = static_cast<REALstring>(loaded().text.handle());
  auto direct = reinterpret_cast<uint32_t (*)(REALstring)>(zkthost::Host::resolve("REALGetStringEncoding"));
  benchmark::DoNotOptimize(direct);
  for (auto _ : state) benchmark::DoNotOptimize(direct(s));
}

void BM_WrapperCall(benchmark::State &state) {
  auto s = static_cast<REALstring>(loaded().text.handle());
  REALGetStringEncoding(s);  // binds the cache
  for (auto _ : state) benchmark::DoNotOptimize(REALGetStringEncoding(s));
}

}  // namespace

BENCHMARK(BM_DirectHostCall);
BENCHMARK(BM_WrapperCall);
BENCHMARK_MAIN();
