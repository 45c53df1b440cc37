// How far past its deadline DelayZKT ends, with every step (mode 0) and with none (mode 31), each
// against a bare loop making the same yields, pauses and clock reads toward a deadline of its
// own, the two alternated one delay each so that the machine's load weighs on both alike: the
// goal is the median of the difference of their overshoots. And SleepZKT against a bare nanosleep of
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
#include "platform/quicktime.h"
#include "platform/timing.h"
#include "platform/timing_test_controls.h"
#include "plugin/host_services.h"
#include "plugin/runtime_helpers.h"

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

// The mode bits that leave a step out, as the method reads them.
constexpr int32_t kNoProcessorYield = 1, kNoHostYield = 2, kNoThreadYield = 4, kNoMovies = 8, kNoPause = 16;

// The delay's steps written out bare: the same calls toward a deadline `seconds` away, a pause of
// 10 ms once between 10 and 20 ms are left. Its overshoot in microseconds.
double BareLoopOvershoot(double seconds, int32_t mode) {
  const AbsoluteTime start = UpTime();
  const AbsoluteTime deadline = AddDurationToAbsolute(Duration(seconds * 1000.0), start);
  AbsoluteTime now = UpTime();
  while (now < deadline) {
    const double remaining = double(AbsoluteDeltaToNanoseconds(deadline, now)) / 1e9;
    if (!(mode & kNoProcessorYield)) MPYield();
    if (!(mode & kNoHostYield)) REALYieldToRB();
    if (!(mode & kNoThreadYield)) YieldToAnyThread();
    if (!(mode & kNoMovies) && isMainThread() && MoviesTask != nullptr) MoviesTask(nullptr, 0);
    if (!(mode & kNoPause) && remaining > 0.01 && remaining <= 0.02) {
      AbsoluteTime until = AddDurationToAbsolute(10, UpTime());
      MPDelayUntil(&until);
    }
    now = UpTime();
  }
  return double(UpTime() - deadline) / 1000.0;
}

double DelayOvershoot(double seconds, int32_t mode, bool &sawDeadline) {
  DeadlineWatch watch;
  ZKTPlatformObserveTiming(&Watch, &watch);
  RBDelay2(seconds, mode);
  const AbsoluteTime ended = UpTime();
  ZKTPlatformObserveTiming(nullptr, nullptr);
  sawDeadline = watch.seen && ended >= watch.deadline;
  return double(ended - watch.deadline) / 1000.0;
}

void BM_DelayOvershootAgainstBareLoop(benchmark::State &state) {
  loadedHost();
  const double seconds = 0.05;
  const int32_t mode = int32_t(state.range(0));
  std::vector<double> differences, delays, bares;
  bool delayFirst = true, sawDeadline = true;
  for (auto _ : state) {
    double delay, bare;
    bool seen = true;
    if (delayFirst) {
      delay = DelayOvershoot(seconds, mode, seen);
      bare = BareLoopOvershoot(seconds, mode);
    } else {
      bare = BareLoopOvershoot(seconds, mode);
      delay = DelayOvershoot(seconds, mode, seen);
    }
    delayFirst = !delayFirst;
    sawDeadline = sawDeadline && seen;
    differences.push_back(delay - bare);
    delays.push_back(delay);
    bares.push_back(bare);
  }
  if (differences.empty()) return;
  // A delay that ended before its deadline, or computed none, is wrong whatever its speed.
  if (!sawDeadline) state.SkipWithError("the delay ended before its deadline");
  state.counters["overshoot_median_us"] = zktbench::Quantile(delays, 0.5);
  state.counters["overshoot_p99_us"] = zktbench::Quantile(delays, 0.99);
  state.counters["bare_overshoot_median_us"] = zktbench::Quantile(bares, 0.5);
  zktbench::ReportGoal(state, zktbench::Quantile(differences, 0.5), zktbench::Quantile(differences, 0.05),
                       zktbench::Quantile(differences, 0.95), 2,
                       mode == 0 ? "DelayZKT(0.05) median overshoot beyond a bare loop's, us"
                                 : "DelayZKT(0.05, 31) median overshoot beyond a bare loop's, us");
}

void BM_SleepZKTAgainstNanosleep_100us(benchmark::State &state) {
  const timespec request{0, 100'000};
  zktbench::MeasurePaired(
      state, 10, 1.05, "SleepZKT(0.0001) / nanosleep of 100 us", [] { RBSleep(0.0001); },
      [&] { nanosleep(&request, nullptr); });
}

}  // namespace

BENCHMARK(BM_DelayOvershootAgainstBareLoop)->Arg(0)->Arg(31)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepZKTAgainstNanosleep_100us)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
