// Registration at scale: a plug-in with 100,000 global methods (the many_methods fixture), from
// the start of its load until the answer of its first call, in a fresh host each time. The goal
// is a figure with a unit: the median in seconds, at most 0.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "host/host.h"

namespace {

void LoadedAndCalled(benchmark::State &state, const char *count, bool reportGoal) {
  setenv("ZKT_METHOD_COUNT", count, 1);
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zkthost::Host host;
    std::string error;
    if (!host.loadModule(ZKT_MANY_METHODS_FIXTURE, &error)) {
      state.SkipWithError(("the fixture did not load: " + error).c_str());
      break;
    }
    zkthost::CallResult r = host.call("Method0ZKT", {zkthost::Value::integer(21)});
    const auto end = std::chrono::steady_clock::now();
    if (!r.ok() || r.result.asInteger() != 21) {
      state.SkipWithError("the first method did not answer");
      break;
    }
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    state.SetIterationTime(seconds.back());
    state.PauseTiming();  // the host's end is not part of being ready
    host.clearFaults();
    state.ResumeTiming();
  }
  if (reportGoal && !seconds.empty())
    zktbench::ReportGoal(state, zktbench::Quantile(seconds, 0.5), zktbench::Quantile(seconds, 0),
                         zktbench::Quantile(seconds, 1), 0.5,
                         "seconds from loading a plug-in of 100000 methods to its first call's answer");
}

void HundredThousandMethods(benchmark::State &state) { LoadedAndCalled(state, "100000", true); }
BENCHMARK(HundredThousandMethods)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// For scale: a tenth as many, which a registration that grows with the square of the count would
// make a hundredth as long rather than a tenth.
void TenThousandMethods(benchmark::State &state) { LoadedAndCalled(state, "10000", false); }
BENCHMARK(TenThousandMethods)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
