// How far past its deadline DelayZKT ends, with every step (mode 0: its median is the goal) and
// with none (mode 31: its 99th percentile is the goal); and SleepZKT against a bare nanosleep of
// the same 100 us request, alternated in blocks, where an overhead of a few microseconds would
// show. The deadline is the one the delay computes itself, seen through the platform's timing
// observer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "bench/bench_host.h"
#include "bench/paired.h"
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
  if (overshootMicroseconds.empty()) return;
  const double median = zktbench::Quantile(overshootMicroseconds, 0.5);
  const double p99 = zktbench::Quantile(overshootMicroseconds, 0.99);
  state.counters["overshoot_median_us"] = median;
  state.counters["overshoot_p99_us"] = p99;
  const double lowest = *std::min_element(overshootMicroseconds.begin(), overshootMicroseconds.end());
  const double highest = *std::max_element(overshootMicroseconds.begin(), overshootMicroseconds.end());
  if (mode == 0)
    zktbench::ReportGoal(state, median, lowest, highest, 10, "DelayZKT(0.05) median overshoot, us");
  else if (mode == 31)
    zktbench::ReportGoal(state, p99, lowest, highest, 20, "DelayZKT(0.05, 31) 99th percentile overshoot, us");
}

void BM_SleepZKTAgainstNanosleep_100us(benchmark::State &state) {
  const timespec request{0, 100'000};
  zktbench::MeasurePaired(
      state, 10, 1.05, "SleepZKT(0.0001) / nanosleep of 100 us", [] { RBSleep(0.0001); },
      [&] { nanosleep(&request, nullptr); });
}

}  // namespace

BENCHMARK(BM_DelayOvershoot)->Arg(0)->Arg(31)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepZKTAgainstNanosleep_100us)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
