// Test controls of the timing stand-ins: a clock of the test's own and an observer told of every
// call. Only tests and benchmarks include this header; without an observer a call does no
// bookkeeping beyond one flag test.
#ifndef ZKT_PLATFORM_TIMING_TEST_CONTROLS_H
#define ZKT_PLATFORM_TIMING_TEST_CONTROLS_H

#include "platform/timing.h"

ZKT_EXTERN_C_BEGIN

// A clock of the test's own in place of the monotonic clock: UpTime reads `now`, and
// MPDelayUntil calls `waitUntil`, which must leave `now` at or past the time it is given.
typedef struct ZKTClock {
  AbsoluteTime (*now)(void *context);
  void (*waitUntil)(void *context, AbsoluteTime deadline);
  void *context;
} ZKTClock;
// NULL restores the monotonic clock. The record is copied.
ZKT_EXPORT void ZKTPlatformSetClock(const ZKTClock *clock);

typedef enum ZKTTimingCall {
  kZKTCallUpTime,
  kZKTCallAddDurationToAbsolute,
  kZKTCallAbsoluteDeltaToNanoseconds,
  kZKTCallMPYield,
  kZKTCallYieldToAnyThread,
  kZKTCallMPDelayUntil,
  kZKTTimingCallCount
} ZKTTimingCall;

// Told of every call as it is made, on the calling thread, with the absolute time it concerns
// (the deadline of MPDelayUntil, the result of UpTime, AddDurationToAbsolute and
// AbsoluteDeltaToNanoseconds, 0 for the yields); NULL stops it. Counting calls is the
// observer's business.
typedef void (*ZKTTimingObserver)(void *context, ZKTTimingCall call, AbsoluteTime time);
ZKT_EXPORT void ZKTPlatformObserveTiming(ZKTTimingObserver observer, void *context);

ZKT_EXTERN_C_END

#endif
