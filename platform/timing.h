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

ZKT_EXTERN_C_END

#endif
