// The global methods that wait: DelayZKT, which keeps the processor, the host, cooperative
// threads and QuickTime serviced until its deadline, and SleepZKT, which only blocks.
//
// A time that is not a positive number (0, negative, NaN) and an infinite time return at once:
// neither names a time that can be waited for. A finite time beyond what the platform's counts
// hold waits the longest they can: 2147483.647 s for a delay (a Duration of 0x7FFFFFFF ms) and
// 2147483647.999999999 s for a sleep.
#pragma once

#include <cstdint>

// The mode bits of DelayZKT: each set bit switches one step of the waiting loop off. Higher bits
// mean nothing.
enum DelayMode : int32_t {
  kDelayNoProcessorYield = 1,  // MPYield
  kDelayNoHostYield = 2,       // REALYieldToRB
  kDelayNoThreadYield = 4,     // YieldToAnyThread
  kDelayNoMovies = 8,          // MoviesTask, which runs on the main thread only in any case
  kDelayNoPause = 16,          // the 10 ms pause while 0.01 s to 0.02 s remain
};

// "DelayZKT(time as double)": RBDelay2(time, 0).
void RBDelay(double time);
// "DelayZKT(time as double, mode as integer)".
void RBDelay2(double time, int32_t mode);
// "SleepZKT(time as double)".
void RBSleep(double time);
