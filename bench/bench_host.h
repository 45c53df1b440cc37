// The host the benchmarks share: one for the whole program, reporting 2013.0, with the plug-in
// loaded in-process. It is never destroyed, so handles kept by benchmarks stay valid to the end.
//
// Speed goals. A benchmark that stands for a goal reports these user counters, which
// scripts/bench reads from the benchmark's JSON output to print one table of all goals:
//   ratio      the measured figure: for a ratio, the median over paired blocks (bench/paired.h);
//              for a figure with a unit (an overshoot in microseconds), the statistic the goal
//              names, in the goal's unit
//   ratio_lo, ratio_hi   the spread of the figure: for paired ratios their 5th and 95th
//              percentiles; for a statistic of samples, the lowest and highest sample
//   goal       the upper bound: the goal is met when ratio <= goal
// and its label (state.SetLabel) says in a few words what is compared with what. Benchmarks
// without a `goal` counter are shown for scale and left out of the table.
#pragma once

#include "host/host.h"
#include "plugin/plugin_entry.h"

inline zkthost::Host &loadedHost() {
  static zkthost::Host *host = [] {
    auto *h = new zkthost::Host;
    h->setVersion(2013.0);
    h->loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
    return h;
  }();
  return *host;
}
