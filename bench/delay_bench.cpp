// How far past its deadline DelayZKT ends, with every step (mode 0) and with none (mode 31), as
// the median and 99th percentile of the overshoot; and SleepZKT against a bare nanosleep of the
// same request. The deadline is the one the delay computes itself, seen through the platform's
// timing observer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "bench/bench_host.h"
#include "methods/delay_methods.h"
#include "platform/timing_test_controls.h"

namespace {

// The first AddDurationToAbsolute of a delay is its deadline.
struct DeadlineWatch {
  AbsoluteTime deadline = 0;
  bool seen = false;
};

void Watch(void *context, ZKTTimingCall call, AbsoluteTime time) {
  auto *watch = static_cast<DeadlineWatch *>(context);
  if (call == kZKTCallAddDurationToAbsolute && !watch->seen) {
    watch->deadline = time;
    watch->seen = true;
  }
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
  return values[at];
}

void BM_DelayOvershoot(benchmark::State &state) {
  loadedHost();
  const double seconds = 0.05;
  const int32_t mode = int32_t(state.range(0));
  std::vector<double> overshootMicroseconds;
  DeadlineWatch watch;
  for (auto _ : state) {
    watch = {};
    ZKTPlatformObserveTiming(&Watch, &watch);
    RBDelay2(seconds, mode);
    const AbsoluteTime ended = UpTime();
    ZKTPlatformObserveTiming(nullptr, nullptr);
    overshootMicroseconds.push_back(double(ended - watch.deadline) / 1000.0);
  }
  state.counters["overshoot_median_us"] = Percentile(overshootMicroseconds, 0.5);
  state.counters["overshoot_p99_us"] = Percentile(overshootMicroseconds, 0.99);
}

void BM_SleepZKT(benchmark::State &state) {
  for (auto _ : state) RBSleep(0.01);
}

void BM_BareNanosleep(benchmark::State &state) {
  const timespec request{0, 10'000'000};
  for (auto _ : state) nanosleep(&request, nullptr);
}

}  // namespace

BENCHMARK(BM_DelayOvershoot)->Arg(0)->Arg(31)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepZKT)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareNanosleep)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
