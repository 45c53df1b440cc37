// The clock, the duration arithmetic and the yields of the Mac's Driver Services, Multiprocessing
// Services and Thread Manager. The absolute time is the monotonic clock in nanoseconds.
#ifndef ZKT_PLATFORM_TIMING_H
#define ZKT_PLATFORM_TIMING_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

typedef UInt64 AbsoluteTime;
typedef UInt64 Nanoseconds;
// A positive duration counts milliseconds, a negative one microseconds.
typedef SInt32 Duration;

enum {
  durationMillisecond = 1,
  durationMicrosecond = -1,
};

// The current absolute time; it never runs backwards.
ZKT_EXPORT AbsoluteTime UpTime(void);
// The absolute time `duration` after `time`; the largest absolute time where that overflows,
// 0 where a negative result would.
ZKT_EXPORT AbsoluteTime AddDurationToAbsolute(Duration duration, AbsoluteTime time);
// later - earlier in nanoseconds; 0 when `earlier` is the later of the two.
ZKT_EXPORT Nanoseconds AbsoluteDeltaToNanoseconds(AbsoluteTime later, AbsoluteTime earlier);

// Offers the rest of the time slice to other threads (sched_yield).
ZKT_EXPORT OSStatus MPYield(void);
// Lets another cooperative Thread Manager thread run. This platform makes no such threads, so
// the call always finds none and yields the processor instead.
ZKT_EXPORT OSErr YieldToAnyThread(void);
// Blocks the calling thread until the absolute time, resuming the wait after signals.
ZKT_EXPORT OSStatus MPDelayUntil(AbsoluteTime *expirationTime);

// --- Stand-in controls for tests.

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

// How often each service was called since the last reset, counted on every thread.
ZKT_EXPORT unsigned long ZKTPlatformTimingCalls(ZKTTimingCall call);
ZKT_EXPORT void ZKTPlatformResetTimingCalls(void);
// Told of every call as it is made, with the absolute time it concerns (the deadline of
// MPDelayUntil, the result of UpTime, 0 for the yields); NULL stops it.
typedef void (*ZKTTimingObserver)(void *context, ZKTTimingCall call, AbsoluteTime time);
ZKT_EXPORT void ZKTPlatformObserveTiming(ZKTTimingObserver observer, void *context);

ZKT_EXTERN_C_END

#endif
