// DelayZKT and SleepZKT called by declaration, watched through a clock of the test's own and a
// trace of the platform's and the host's steps: which steps each mode takes and in what order,
// where the pause falls, how the time is truncated and clamped, and what the sleep requests.
// QuickTime is present in this test program (MoviesTask below), so its step shows in the trace.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "methods/delay_methods.h"
#include "platform/quicktime.h"
#include "tests/methods/delay_test_support.h"
#include "tests/support/host_fixture.h"

using zkt::test::FakeClock;
using zkt::test::Step;
using zkt::test::StepTrace;
using zkthost::Value;

namespace {

constexpr AbsoluteTime kMs = 1'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sleep requests the plug-in makes while a test captures them; they are not slept.
struct SleepCapture {
  bool capturing = false;
  std::vector<timespec> requests;
  std::vector<bool> withRest;
};
SleepCapture gSleeps;

}  // namespace

// QuickTime for this program: every call is a step in the trace.
extern "C" void MoviesTask(Movie theMovie, long maxMilliSecToUse) {
  if (StepTrace *trace = StepTrace::Current()) trace->add(theMovie == nullptr && maxMilliSecToUse == 0 ? 'M' : '?', 0);
}

// The C library's nanosleep as this program sees it: captured while a test asks for it, the
// library's own otherwise.
extern "C" int nanosleep(const struct timespec *request, struct timespec *rest) {
  if (gSleeps.capturing) {
    gSleeps.requests.push_back(*request);
    gSleeps.withRest.push_back(rest != nullptr);
    return 0;
  }
  using Fn = int (*)(const struct timespec *, struct timespec *);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  return next(request, rest);
}

class DelayMethods : public HostTest {
 protected:
  void SetUp() override {
    loadPlugin();
  }
  void call(const char *name, std::vector<Value> args) {
    zkthost::CallResult r = host.call(name, args);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.exception.isNil());
    EXPECT_TRUE(r.result.isNil());
  }
  void delay(double time) { call("DelayZKT", {Value::number(time)}); }
  void delay(double time, int32_t mode) { call("DelayZKT", {Value::number(time), Value::integer(mode)}); }
};

TEST_F(DelayMethods, TimesThatAreNoWaitReturnAtOnceWithoutYielding) {
  struct Case {
    const char *name;
    double time;
    unsigned long clockReadings;  // UpTime calls
  };
  const Case cases[] = {
      {"zero", 0.0, 0},          {"negative zero", -0.0, 0}, {"minus one", -1.0, 0},
      {"NaN", kNaN, 0},          {"infinity", kInf, 0},      {"minus infinity", -kInf, 0},
      // Truncates to 0 ms: the deadline is the start, so the first check of the clock ends it.
      {"half a millisecond", 0.0005, 2},
      {"just under a millisecond", 0.000999, 2},
  };
  for (const Case &c : cases) {
    for (bool withMode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withMode ? " with mode 0" : ""));
      FakeClock clock;
      StepTrace trace(host);
      withMode ? delay(c.time, 0) : delay(c.time);
      EXPECT_EQ(trace.passes(), "");
      EXPECT_EQ(trace.count('U'), c.clockReadings);
      EXPECT_EQ(controls.calls("REALYieldToRB"), 0);
    }
  }
}

TEST_F(DelayMethods, ModesSwitchStepsOffAndPassesKeepTheirOrder) {
  // DelayZKT(0.015) on a clock that moves 1 ms per reading: the deadline is 15 ms after the
  // start, 14 ms remain at the first check, so the first pass pauses (to 12 ms) and three more
  // passes without a pause take the clock to 15 ms.
  struct Case {
    int32_t mode;
    const char *passes;
  };
  const Case cases[] = {
      {0, "PHTMD PHTM PHTM PHTM"},
      {1, "HTMD HTM HTM HTM"},
      {2, "PTMD PTM PTM PTM"},
      {4, "PHMD PHM PHM PHM"},
      {8, "PHTD PHT PHT PHT"},
      {13, "HD H H H"},
      // Without the pause every pass reads the clock once: 14 passes from 1 ms to 15 ms.
      {16, "PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM PHTM"},
      {30, "P P P P P P P P P P P P P P"},
      // Bits above bit 4 mean nothing.
      {0x20, "PHTMD PHTM PHTM PHTM"},
      {0x7FFFFFE2, "PTMD PTM PTM PTM"},
      {int32_t(0xFFFFFFE0u), "PHTMD PHTM PHTM PHTM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    FakeClock clock(1'000'000'000, kMs);
    StepTrace trace(host);
    controls.resetCounts();
    delay(0.015, c.mode);
    EXPECT_EQ(trace.passes(), c.passes);
    EXPECT_EQ(controls.calls("REALYieldToRB"), int(trace.count('H')));
    EXPECT_EQ(clock.peek(), 1'000'000'000 + 16 * kMs) << "ends at the first reading at or past the deadline";
  }
}

TEST_F(DelayMethods, OneSecondDelaysByMode) {
  struct Case {
    int32_t mode;
    size_t processorYields, hostYields, threadYields, movies, pauses;
  };
  // 1 ms per reading, 999 ms left at the first check. Without the pause: a pass per millisecond,
  // 999. With it: the 980th pass begins with 20 ms left and pauses, leaving 9 ms, which take nine
  // more passes: 989.
  const Case cases[] = {
      {0, 989, 989, 989, 989, 1}, {16, 999, 999, 999, 999, 0}, {31, 0, 0, 0, 0, 0}, {2, 989, 0, 989, 989, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    FakeClock clock(0, kMs);
    StepTrace trace(host);
    controls.resetCounts();
    delay(1.0, c.mode);
    EXPECT_EQ(trace.count('P'), c.processorYields);
    EXPECT_EQ(trace.count('H'), c.hostYields);
    EXPECT_EQ(size_t(controls.calls("REALYieldToRB")), c.hostYields);
    EXPECT_EQ(trace.count('T'), c.threadYields);
    EXPECT_EQ(trace.count('M'), c.movies);
    EXPECT_EQ(trace.count('D'), c.pauses);
  }
}

TEST_F(DelayMethods, ModeThirtyOneOnlyWatchesTheClock) {
  FakeClock clock(0, kMs);
  StepTrace trace(host);
  delay(0.015, 31);
  delay(0.015, -1);
  EXPECT_EQ(trace.passes(), "");
  // Start, first check and one reading in each of 14 passes, twice.
  EXPECT_EQ(trace.count('U'), 2u * (2 + 14));
  EXPECT_EQ(trace.count('D'), 0u);
  EXPECT_EQ(controls.calls("REALYieldToRB"), 0);
}

TEST_F(DelayMethods, OneArgumentDelayIsModeZero) {
  FakeClock clock(0, kMs);
  StepTrace trace(host);
  delay(0.015);
  EXPECT_EQ(trace.passes(), "PHTMD PHTM PHTM PHTM");
}

TEST_F(DelayMethods, QuickTimeStepRunsOnlyOnTheMainThread) {
  FakeClock clock(0, kMs);
  StepTrace trace(host);
  std::thread([this] {
    zkthost::Host::PluginThread onThisThread(host);
    RBDelay2(0.015, 0);
  }).join();
  EXPECT_EQ(trace.passes(), "PHTD PHT PHT PHT");
  EXPECT_EQ(controls.calls("REALYieldToRB"), 4);
}

TEST_F(DelayMethods, PauseOnlyInPassesThatBeginWithTenToTwentyMillisecondsLeft) {
  struct Case {
    double time;
    AbsoluteTime tick;
  };
  const Case cases[] = {{1.0, kMs}, {1.0, 3 * kMs}, {0.05, 7 * kMs}, {0.025, kMs / 2}, {0.021, kMs},
                        {0.02, kMs / 4}, {0.5, 9 * kMs}, {0.0110, kMs / 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE("DelayZKT(" + std::to_string(c.time) + ") at " + std::to_string(c.tick) + " ns per reading");
    FakeClock clock(5'000'000'000, c.tick);
    StepTrace trace(host);
    delay(c.time);
    const std::vector<Step> steps = trace.steps();
    ASSERT_GE(steps.size(), 3u);
    ASSERT_EQ(steps[0].kind, 'U');
    ASSERT_EQ(steps[1].kind, 'A');
    const AbsoluteTime deadline = steps[1].time;
    EXPECT_EQ(deadline - steps[0].time, AbsoluteTime(std::llround(c.time * 1000)) * kMs);
    // Every pass begins with MPYield; the remaining time it began with is measured from the last
    // clock reading before it.
    AbsoluteTime lastReading = 0;
    int passes = 0, pauses = 0, pausesInWindow = 0, passesInWindow = 0;
    bool inWindow = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step &s = steps[i];
      if (s.kind == 'U') lastReading = s.time;
      if (s.kind == 'P') {
        ++passes;
        const AbsoluteTime left = deadline - lastReading;
        inWindow = left > 10 * kMs && left <= 20 * kMs;
        passesInWindow += inWindow;
      }
      if (s.kind == 'D') {
        ++pauses;
        pausesInWindow += inWindow;
        // The pause lasts 10 ms from a reading of its own.
        ASSERT_EQ(steps[i - 2].kind, 'U');
        EXPECT_EQ(s.time - steps[i - 2].time, 10 * kMs);
      }
    }
    EXPECT_GE(passes, 1);
    EXPECT_EQ(pauses, passesInWindow) << "a pause in every pass that began in the window";
    EXPECT_EQ(pausesInWindow, pauses) << "and in no other";
    EXPECT_GE(clock.peek(), deadline);
  }
}

TEST_F(DelayMethods, PauseWindowIsOpenBelowAndClosedAbove) {
  // The clock moves `tick` per reading, so the first pass begins with the delay less one tick
  // left. Exactly 10 ms left is outside the window, exactly 20 ms inside it.
  struct Case {
    double time;
    AbsoluteTime tick;
    const char *firstPasses;
  };
  const Case cases[] = {
      {0.011, kMs, "PHTM PHTM"},               // 10 ms left: no pause, then 9 ms
      {0.011, kMs - 1, "PHTMD"},               // 10 ms and 1 ns left
      {0.021, kMs, "PHTMD"},                   // 20 ms left
      {0.021, kMs - 1, "PHTM PHTMD"},          // 20 ms and 1 ns left: the second pass pauses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("DelayZKT(" + std::to_string(c.time) + ") at " + std::to_string(c.tick) + " ns per reading");
    FakeClock clock(0, c.tick);
    StepTrace trace(host);
    delay(c.time);
    const std::string passes = trace.passes();
    EXPECT_EQ(passes.substr(0, std::strlen(c.firstPasses)), c.firstPasses) << passes;
  }
}

TEST_F(DelayMethods, DurationTruncatesToMillisecondsAndClampsToTheLongestDelay) {
  struct Case {
    double time;
    AbsoluteTime milliseconds;
  };
  const Case cases[] = {
      {0.001, 1},           {0.0019, 1},          {0.0159, 15},          {1.5, 1500},
      {2.9999, 2999},       {2147483.647, 2147483647}, {2147483.648, 2147483647},
      {4294967.296, 2147483647}, {1e300, 2147483647}, {std::numeric_limits<double>::max(), 2147483647},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    // A reading costs half the longest delay, so even the longest ends after a few passes.
    FakeClock clock(0, 1'100'000'000'000'000);
    StepTrace trace(host);
    delay(c.time, 31);
    const std::vector<Step> steps = trace.steps();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[1].kind, 'A');
    EXPECT_EQ(steps[1].time - steps[0].time, c.milliseconds * kMs);
  }
}

TEST_F(DelayMethods, TimeSpentInTheHostCountsAgainstTheDeadline) {
  // The clock stands still but for the host, which takes 30 ms at every yield. DelayZKT(0.05):
  // the first pass leaves 20 ms, so the second pauses, and the delay ends 20 ms late at 70 ms.
  FakeClock clock(0, 0);
  StepTrace trace(host);
  trace.duringHostYield = [&] { clock.advance(30 * kMs); };
  delay(0.05);
  EXPECT_EQ(trace.passes(), "PHTM PHTMD");
  EXPECT_EQ(clock.peek(), 70 * kMs);
}

TEST_F(DelayMethods, YieldsAtLeastOnceWhenTheYieldsTakeAllTheTime) {
  FakeClock clock(0, 0);
  StepTrace trace(host);
  trace.duringHostYield = [&] { clock.advance(10'000 * kMs); };
  delay(0.001);
  EXPECT_EQ(trace.passes(), "PHTM");
}

TEST_F(DelayMethods, RealClockDelayEndsAtOrAfterItsDeadline) {
  StepTrace trace(host);
  delay(0.03);
  const std::vector<Step> steps = trace.steps();
  ASSERT_GE(steps.size(), 2u);
  const AbsoluteTime deadline = steps[1].time;
  EXPECT_EQ(deadline - steps[0].time, 30 * kMs);
  EXPECT_GE(UpTime(), deadline);
  EXPECT_EQ(trace.count('D'), 1u) << "one pause in the window";
  EXPECT_GE(controls.calls("REALYieldToRB"), 1);
}

class SleepMethod : public DelayMethods {
 protected:
  void TearDown() override {
    gSleeps.capturing = false;
    DelayMethods::TearDown();
  }
};

TEST_F(SleepMethod, RequestsWholeSecondsAndNanosecondsAndNothingElse) {
  struct Case {
    double time;
    bool sleeps;
    time_t seconds;
    long nanoseconds;
  };
  const Case cases[] = {
      {1.5, true, 1, 500000000},
      {0.25, true, 0, 250000000},
      {2.0, true, 2, 0},
      // The nanoseconds are truncated, not rounded.
      {1.9e-9, true, 0, 1},
      {3.0000000029, true, 3, 2},
      {std::nextafter(1.0, 0.0), true, 0, 999999999},
      {1e-10, true, 0, 0},
      {2147483647.5, true, 2147483647, 500000000},
      // Beyond a 32-bit count of seconds: the longest sleep.
      {2147483648.0, true, 2147483647, 999999999},
      {1e300, true, 2147483647, 999999999},
      {0.0, false, 0, 0},
      {-1.0, false, 0, 0},
      {-0.5, false, 0, 0},
      {kNaN, false, 0, 0},
      {kInf, false, 0, 0},
      {-kInf, false, 0, 0},
  };
  StepTrace trace(host);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    gSleeps = {};
    gSleeps.capturing = true;
    call("SleepZKT", {Value::number(c.time)});
    gSleeps.capturing = false;
    ASSERT_EQ(gSleeps.requests.size(), c.sleeps ? 1u : 0u);
    if (!c.sleeps) continue;
    EXPECT_EQ(gSleeps.requests[0].tv_sec, c.seconds);
    EXPECT_EQ(gSleeps.requests[0].tv_nsec, c.nanoseconds);
    EXPECT_FALSE(gSleeps.withRest[0]) << "no place for the unslept rest";
  }
  EXPECT_EQ(trace.passes(), "") << "a sleep yields nothing";
  EXPECT_EQ(trace.count('U'), 0u);
  EXPECT_EQ(controls.calls("REALYieldToRB"), 0);
}

TEST_F(SleepMethod, SleepsForReal) {
  const AbsoluteTime before = UpTime();
  call("SleepZKT", {Value::number(0.02)});
  EXPECT_GE(UpTime() - before, 20 * kMs);
}

// A host without "REALYieldToRB": the host's step does nothing and the others go on.
class DelayWithoutHostYield : public HostTest {
 protected:
  void SetUp() override {
    controls.withhold("REALYieldToRB");
    loadPlugin();
  }
};

TEST_F(DelayWithoutHostYield, OtherStepsGoOn) {
  FakeClock clock(0, kMs);
  StepTrace trace(host);
  zkthost::CallResult r = host.call("DelayZKT", {Value::number(0.015)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(trace.passes(), "PTMD PTM PTM PTM");
  EXPECT_EQ(controls.calls("REALYieldToRB"), 0);
}
