/*
 * Serves time readings, duration arithmetic, yields and deadline waits from the monotonic clock,
 * unless a clock has been injected. One process-wide state holds the injected clock and the
 * observer, both guarded by a mutex, with an atomic flag for each so that the usual call takes no
 * lock. UpTime and MPDelayUntil consult the clock, and the public timing calls pass through Note
 * to reach the observer.
 */
#include "platform/timing.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/timing_test_controls.h"

namespace {

struct TimingState {
  std::mutex mutex;
  ZKTClock clock{};
  ZKTTimingObserver observer = nullptr;
  void *observerContext = nullptr;
  // Read without the lock on every call: the common case is neither clock nor observer.
  std::atomic<bool> clockInjected{false};
  std::atomic<bool> observed{false};
};

TimingState &State() {
  // Never freed, so the mutex stays valid for threads or static destructors that still make timing
  // calls while the process exits.
  static TimingState *const state = new TimingState;
  return *state;
}

void Note(ZKTTimingCall call, AbsoluteTime time) {
  TimingState &state = State();
  if (!state.observed.load(std::memory_order_acquire)) return;
  ZKTTimingObserver observer;
  void *context;
  {
    // The pair is copied under the lock and called outside it, so an observer may replace or
    // remove itself without deadlock. A thread that has already copied the pair can still call the
    // old observer after its removal, so the context must outlive such calls.
    std::lock_guard<std::mutex> lock(state.mutex);
    observer = state.observer;
    context = state.observerContext;
  }
  if (observer != nullptr) observer(context, call, time);
}

// The injected clock, or false when the monotonic clock is in use.
bool InjectedClock(ZKTClock *clock) {
  TimingState &state = State();
  if (!state.clockInjected.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(state.mutex);
  *clock = state.clock;
  // The clock may be reset between the flag test and the lock; the copy then has a null now, and
  // the caller falls back to the monotonic clock.
  return clock->now != nullptr;
}

AbsoluteTime MonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return AbsoluteTime(now.tv_sec) * 1000000000u + AbsoluteTime(now.tv_nsec);
}

}  // namespace

AbsoluteTime UpTime(void) {
  ZKTClock clock;
  const AbsoluteTime now = InjectedClock(&clock) ? clock.now(clock.context) : MonotonicNow();
  Note(kZKTCallUpTime, now);
  return now;
}

AbsoluteTime AddDurationToAbsolute(Duration duration, AbsoluteTime time) {
  AbsoluteTime result;
  if (duration >= 0) {
    // 5 ms becomes 5000000 ns. Comparing time with the maximum less delta detects overflow without
    // wrapping.
    const AbsoluteTime delta = AbsoluteTime(duration) * 1000000u;
    result = time > std::numeric_limits<AbsoluteTime>::max() - delta ? std::numeric_limits<AbsoluteTime>::max()
                                                                     : time + delta;
  } else {
    // -(INT32_MIN) does not fit a Duration, so the magnitude is taken in 64 bits.
    const AbsoluteTime delta = AbsoluteTime(-int64_t(duration)) * 1000u;
    result = time < delta ? 0 : time - delta;
  }
  Note(kZKTCallAddDurationToAbsolute, result);
  return result;
}

Nanoseconds AbsoluteDeltaToNanoseconds(AbsoluteTime later, AbsoluteTime earlier) {
  const Nanoseconds delta = later > earlier ? later - earlier : 0;
  Note(kZKTCallAbsoluteDeltaToNanoseconds, delta);
  return delta;
}

OSStatus MPYield(void) {
  Note(kZKTCallMPYield, 0);
  sched_yield();
  return 0;
}

OSErr YieldToAnyThread(void) {
  Note(kZKTCallYieldToAnyThread, 0);
  sched_yield();
  return 0;
}

OSStatus MPDelayUntil(AbsoluteTime *expirationTime) {
  if (expirationTime == nullptr) return -50;  // paramErr
  const AbsoluteTime deadline = *expirationTime;
  // Reported before the wait, so the observer learns the deadline while the thread has yet to
  // block.
  Note(kZKTCallMPDelayUntil, deadline);
  ZKTClock clock;
  if (InjectedClock(&clock)) {
    // An injected clock without waitUntil makes the delay return at once.
    if (clock.waitUntil != nullptr) clock.waitUntil(clock.context, deadline);
    return 0;
  }
  // An absolute deadline lets a wait cut short by a signal simply start again.
  timespec until;
  // A deadline of 2500000000 splits into 2 s and 500000000 ns; tv_nsec must stay below one second
  // or the sleep is rejected.
  until.tv_sec = time_t(deadline / 1000000000u);
  until.tv_nsec = long(deadline % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return 0;
}

void ZKTPlatformSetClock(const ZKTClock *clock) {
  TimingState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.clock = clock != nullptr ? *clock : ZKTClock{};
  state.clockInjected.store(clock != nullptr && clock->now != nullptr, std::memory_order_release);
}

void ZKTPlatformObserveTiming(ZKTTimingObserver observer, void *context) {
  TimingState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.observer = observer;
  state.observerContext = context;
  state.observed.store(observer != nullptr, std::memory_order_release);
}
