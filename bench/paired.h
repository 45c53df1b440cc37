// Paired measurement: two workloads timed in alternating blocks within one benchmark loop, so
// that whatever else the machine does at the time weighs on both alike. Each benchmark iteration
// is one pair of blocks (the order swapped every pair); the ratio of each pair is kept, and the
// median with the 5th and 95th percentiles is reported under the goal convention of bench_host.h.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zktbench {

// The value at `fraction` (0 to 1) of the sorted values, by nearest rank.
inline double Quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
  return values[at];
}

// Reports a figure and its goal under the convention of bench_host.h: `ratio`, the figure itself;
// `ratio_lo` and `ratio_hi`, its spread; `goal`, the upper bound the figure must not pass; and
// `label`, what the figure compares.
inline void ReportGoal(benchmark::State &state, double figure, double lo, double hi, double goal, const char *label) {
  state.counters["ratio"] = figure;
  state.counters["ratio_lo"] = lo;
  state.counters["ratio_hi"] = hi;
  state.counters["goal"] = goal;
  state.SetLabel(label);
}

// The median of paired ratios as the figure, spread from the 5th to the 95th percentile: a
// block cut into by another process is an outlier of one pair and does not widen it.
inline void ReportRatios(benchmark::State &state, const std::vector<double> &ratios, double goal, const char *label) {
  if (ratios.empty()) return;
  ReportGoal(state, Quantile(ratios, 0.5), Quantile(ratios, 0.05), Quantile(ratios, 0.95), goal, label);
}

// Nanoseconds that `reps` calls of `work` take.
template <typename Work>
double TimeBlock(Work &work, int64_t reps) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < reps; ++i) work();
  const auto end = std::chrono::steady_clock::now();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

struct Untimed {
  void operator()() const {}
};

// Times `measured` against `reference` in alternating blocks of `reps` calls each, one pair per
// benchmark iteration, after one pair left out for warming both. Reports the ratio measured /
// reference as a goal, and the median time per call of each as `measured_ns` and
// `reference_ns`. `afterMeasured` and `afterReference` run untimed after each block of their
// side, to give back what the block made.
template <typename Measured, typename Reference, typename AfterMeasured = Untimed, typename AfterReference = Untimed>
void MeasurePaired(benchmark::State &state, int64_t reps, double goal, const char *label, Measured measured,
                   Reference reference, AfterMeasured afterMeasured = {}, AfterReference afterReference = {}) {
  auto timeMeasured = [&] {
    const double ns = TimeBlock(measured, reps);
    afterMeasured();
    return ns;
  };
  auto timeReference = [&] {
    const double ns = TimeBlock(reference, reps);
    afterReference();
    return ns;
  };
  timeMeasured();
  timeReference();
  std::vector<double> ratios, measuredNs, referenceNs;
  bool measuredFirst = true;
  for (auto _ : state) {
    double m, r;
    if (measuredFirst) {
      m = timeMeasured();
      r = timeReference();
    } else {
      r = timeReference();
      m = timeMeasured();
    }
    measuredFirst = !measuredFirst;
    if (r <= 0) {
      state.SkipWithError("the reference took no measurable time");
      break;
    }
    ratios.push_back(m / r);
    measuredNs.push_back(m / double(reps));
    referenceNs.push_back(r / double(reps));
  }
  ReportRatios(state, ratios, goal, label);
  state.counters["measured_ns"] = Quantile(measuredNs, 0.5);
  state.counters["reference_ns"] = Quantile(referenceNs, 0.5);
}

// Times `measured` against `base` and `reference` in blocks of `reps` calls each, one round of the
// three per benchmark iteration (their order turned every round), after one round left out for
// warming. Reports as a goal the excess of `measured` over `base`, in units of `reference`:
// (measured - base) / reference, for a cost that rides on another one (a fresh string's copies
// and checks on top of the call that reads it) set against what it should cost. The median time
// per call of each goes into `measured_ns`, `base_ns` and `reference_ns`. `after` runs untimed
// after every block, given which block it was (0 measured, 1 base, 2 reference).
template <typename Measured, typename Base, typename Reference, typename After = void (*)(int)>
void MeasureExcess(benchmark::State &state, int64_t reps, double goal, const char *label, Measured measured, Base base,
                   Reference reference, After after = [](int) {}) {
  auto timeOne = [&](int which) {
    double ns = which == 0 ? TimeBlock(measured, reps) : which == 1 ? TimeBlock(base, reps) : TimeBlock(reference, reps);
    after(which);
    return ns;
  };
  for (int which = 0; which < 3; ++which) timeOne(which);
  std::vector<double> ratios, measuredNs, baseNs, referenceNs;
  int first = 0;
  for (auto _ : state) {
    double ns[3];
    for (int k = 0; k < 3; ++k) {
      const int which = (first + k) % 3;
      ns[which] = timeOne(which);
    }
    first = (first + 1) % 3;
    if (ns[2] <= 0) {
      state.SkipWithError("the reference took no measurable time");
      break;
    }
    ratios.push_back((ns[0] - ns[1]) / ns[2]);
    measuredNs.push_back(ns[0] / double(reps));
    baseNs.push_back(ns[1] / double(reps));
    referenceNs.push_back(ns[2] / double(reps));
  }
  ReportRatios(state, ratios, goal, label);
  state.counters["measured_ns"] = Quantile(measuredNs, 0.5);
  state.counters["base_ns"] = Quantile(baseNs, 0.5);
  state.counters["reference_ns"] = Quantile(referenceNs, 0.5);
}

}  // namespace zktbench
