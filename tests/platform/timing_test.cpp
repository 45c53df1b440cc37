// The clock, the duration arithmetic, the yields and the absolute pause, with the controls the
// plug-in's tests rely on: an injected clock and the observer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "platform/quicktime.h"
#include "platform/timing.h"
#include "platform/timing_test_controls.h"

namespace {

// One millisecond, as AbsoluteTime counts nanoseconds here.
constexpr AbsoluteTime kMs = 1'000'000;
constexpr AbsoluteTime kMax = std::numeric_limits<AbsoluteTime>::max();

// Reads the system clock without going through UpTime, which gives the tests a reference that an
// injected clock does not affect.
AbsoluteTime Monotonic() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return AbsoluteTime(now.tv_sec) * 1'000'000'000u + AbsoluteTime(now.tv_nsec);
}

TEST(Timing, UpTimeIsTheMonotonicClockInNanoseconds) {
  AbsoluteTime previous = 0;
  for (int i = 0; i < 1000; ++i) {
    // Two direct readings around the call pin UpTime to the same clock and unit with no tolerance
    // to choose; another starting point or scale would fall outside them.
    const AbsoluteTime before = Monotonic();
    const AbsoluteTime up = UpTime();
    const AbsoluteTime after = Monotonic();
    EXPECT_LE(before, up);
    EXPECT_LE(up, after);
    EXPECT_GE(up, previous) << "never runs backwards";
    previous = up;
  }
}

TEST(Timing, DurationsCountMillisecondsForwardAndMicrosecondsBackward) {
  struct Case {
    Duration duration;
    AbsoluteTime time, expected;
  };
  // The limits of Duration are included because the smallest value, -2147483648, has no positive
  // counterpart in 32 bits. In the second saturating case the sum would pass kMax by exactly one
  // millisecond, since 2147483647 ms are added to a time 2147483646 ms below it. In the last, 5000
  // ns are taken from 1000, which gives 0.
  const Case cases[] = {
      {0, 12345, 12345},
      {1, 0, kMs},
      {10, 5, 10 * kMs + 5},
      {durationMillisecond, 7, kMs + 7},
      // A negative duration counts microseconds.
      {durationMicrosecond, 0, 0},
      {-1, 5000, 5000 - 1000},
      {-250, 1'000'000'000, 1'000'000'000 - 250'000},
      {std::numeric_limits<Duration>::max(), 0, 2147483647ull * kMs},
      {std::numeric_limits<Duration>::min(), 3'000'000'000'000, 3'000'000'000'000 - 2147483648ull * 1000},
      // Saturated rather than wrapped.
      {1, kMax - 10, kMax},
      {std::numeric_limits<Duration>::max(), kMax - 2147483646ull * kMs, kMax},
      {-5, 1000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(AddDurationToAbsolute(c.duration, c.time), c.expected);
  }
}

TEST(Timing, DeltaIsTheLaterMinusTheEarlierAndNeverNegative) {
  EXPECT_EQ(AbsoluteDeltaToNanoseconds(10, 3), 7u);
  EXPECT_EQ(AbsoluteDeltaToNanoseconds(kMax, 0), kMax);
  EXPECT_EQ(AbsoluteDeltaToNanoseconds(5, 5), 0u);
  // An earlier first argument gives 0, not the wrapped result of 3 - 10.
  EXPECT_EQ(AbsoluteDeltaToNanoseconds(3, 10), 0u);
}

// Changed inside a signal handler, where a lock-free atomic is one of the few objects that may be
// touched.
std::atomic<int> gAlarms{0};
void CountAlarm(int) { ++gAlarms; }

TEST(Timing, DelayUntilWaitsOutItsDeadlineThroughSignals) {
  // No SA_RESTART: every alarm interrupts the sleep with EINTR.
  struct sigaction action {};
  action.sa_handler = CountAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  // The first alarm comes after 2000 microseconds and the next ones at the same interval. A wait
  // of 40 ms has room for about twenty, while the test asks for two, so a busy machine does not
  // fail it.
  itimerval every2ms{{0, 2000}, {0, 2000}};
  // The handler has to be in place before the timer starts, because an unhandled SIGALRM ends the
  // process.
  ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

  AbsoluteTime deadline = AddDurationToAbsolute(40, UpTime());
  EXPECT_EQ(MPDelayUntil(&deadline), 0);
  // Read before the timer is taken down, so that the time this takes cannot hide an early return.
  const AbsoluteTime woke = UpTime();

  itimerval off{};
  // The timer stops before the default action returns, or a late alarm would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_DFL);
  EXPECT_GE(gAlarms.load(), 2) << "the signals did arrive during the wait";
  EXPECT_GE(woke, deadline) << "and did not end it early";
}

TEST(Timing, DelayUntilAPastTimeReturns) {
  AbsoluteTime past = UpTime() - 5 * kMs;
  EXPECT_EQ(MPDelayUntil(&past), 0);
  AbsoluteTime zero = 0;
  EXPECT_EQ(MPDelayUntil(&zero), 0);
  // A null pointer is reported as an error, unlike a deadline of 0, which counts as already past.
  EXPECT_NE(MPDelayUntil(nullptr), 0);
}

// The state behind the injected clock: now is the time it tells, and waits keeps each deadline it
// was asked to wait for.
struct TestClock {
  AbsoluteTime now = 500;
  std::vector<AbsoluteTime> waits;
};

TEST(Timing, InjectedClockReplacesReadingAndWaiting) {
  TestClock test;
  // The lambdas capture nothing, so they reach the state through the context pointer that is
  // passed to both. Waiting just moves now to the deadline, so the pause takes no real time.
  ZKTClock clock{[](void *c) { return static_cast<TestClock *>(c)->now; },
                 [](void *c, AbsoluteTime until) {
                   auto *t = static_cast<TestClock *>(c);
                   t->waits.push_back(until);
                   t->now = until;
                 },
                 &test};
  ZKTPlatformSetClock(&clock);
  EXPECT_EQ(UpTime(), 500u);
  test.now = 900;
  EXPECT_EQ(UpTime(), 900u);
  // An hour's pause on the test's clock is the test clock's to take.
  AbsoluteTime inAnHour = AddDurationToAbsolute(3'600'000, UpTime());
  EXPECT_EQ(MPDelayUntil(&inAnHour), 0);
  // One wait with the deadline unchanged: 900 + 3,600,000 ms is 3,600,000,000,900 ns.
  EXPECT_EQ(test.waits, std::vector<AbsoluteTime>{inAnHour});
  EXPECT_EQ(UpTime(), inAnHour);

  // The clock's context points at a local variable, so the clock must be removed before this
  // function returns.
  ZKTPlatformSetClock(nullptr);
  const AbsoluteTime before = Monotonic();
  const AbsoluteTime up = UpTime();
  EXPECT_GE(up, before) << "the monotonic clock is back";
}

struct Observed {
  std::vector<std::pair<ZKTTimingCall, AbsoluteTime>> calls;
};

TEST(Timing, CallsAreObservedInOrderWhileAnObserverIsInstalled) {
  Observed seen;
  ZKTPlatformObserveTiming(
      [](void *c, ZKTTimingCall call, AbsoluteTime time) { static_cast<Observed *>(c)->calls.push_back({call, time}); },
      &seen);
  const AbsoluteTime now = UpTime();
  AbsoluteTime soon = AddDurationToAbsolute(-100, now + 200'000);  // 100 µs after now
  EXPECT_EQ(MPYield(), 0);
  EXPECT_EQ(YieldToAnyThread(), 0);
  EXPECT_EQ(MPDelayUntil(&soon), 0);
  EXPECT_EQ(AbsoluteDeltaToNanoseconds(soon, now), 100'000u);
  ZKTPlatformObserveTiming(nullptr, nullptr);
  UpTime();

  // The entries carry the result of the call, except that a delay carries its deadline and the
  // yields, which have no time, carry 0. The delay adds no UpTime entry of its own.
  const std::vector<std::pair<ZKTTimingCall, AbsoluteTime>> expected = {
      {kZKTCallUpTime, now},
      {kZKTCallAddDurationToAbsolute, now + 100'000},
      {kZKTCallMPYield, 0},
      {kZKTCallYieldToAnyThread, 0},
      {kZKTCallMPDelayUntil, now + 100'000},
      {kZKTCallAbsoluteDeltaToNanoseconds, 100'000},
  };
  EXPECT_EQ(seen.calls, expected) << "the UpTime after the observer was removed is not told";
}

// An observer that counts sees every call of every thread.
TEST(Timing, AnObserverCountsTheCallsOfEveryThread) {
  // Indexed by the call's enum value. The elements are atomic because the observer runs on the
  // calling threads, several at once.
  std::atomic<unsigned long> counts[kZKTTimingCallCount]{};
  ZKTPlatformObserveTiming(
      [](void *c, ZKTTimingCall call, AbsoluteTime) {
        static_cast<std::atomic<unsigned long> *>(c)[call].fetch_add(1);
      },
      counts);
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        const AbsoluteTime now = UpTime();
        // One addition and one delta per round, so each of the four calls made in the loop is
        // expected 4 * 500 = 2000 times.
        AbsoluteDeltaToNanoseconds(AddDurationToAbsolute(1, now), now);
        YieldToAnyThread();
      }
    });
  // The threads must finish before the observer is removed and the counts are read, or the totals
  // could fall short.
  for (std::thread &t : threads) t.join();
  ZKTPlatformObserveTiming(nullptr, nullptr);
  UpTime();
  for (ZKTTimingCall call : {kZKTCallUpTime, kZKTCallAddDurationToAbsolute, kZKTCallAbsoluteDeltaToNanoseconds,
                             kZKTCallYieldToAnyThread})
    EXPECT_EQ(counts[call].load(), static_cast<unsigned long>(kThreads * kRounds)) << call;
  EXPECT_EQ(counts[kZKTCallMPYield].load(), 0u);
  EXPECT_EQ(counts[kZKTCallMPDelayUntil].load(), 0u);
}

// Only the address is taken and the function is not called; a weakly declared function without a
// definition has a null address.
TEST(Timing, QuickTimeIsAbsent) { EXPECT_EQ(&MoviesTask, nullptr); }

}  // namespace
