// A clock of the test's own for the delay tests, and a trace of the steps a delay takes: the
// platform's yields and pause, the host's yield and, where the test provides QuickTime, MoviesTask.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/test_controls.h"
#include "platform/timing_test_controls.h"

namespace zkt::test {

// Each reading of the clock moves it on by `tick` nanoseconds after it is read, so that a loop
// that only watches the clock still ends; a pause moves it to the pause's end at once.
class FakeClock {
 public:
  explicit FakeClock(AbsoluteTime start = 1'000'000'000, AbsoluteTime tick = 1'000'000)
      : now_(start), tick_(tick) {
    ZKTClock clock{&FakeClock::Now, &FakeClock::WaitUntil, this};
    ZKTPlatformSetClock(&clock);
  }
  ~FakeClock() { ZKTPlatformSetClock(nullptr); }
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;

  void advance(AbsoluteTime by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }
  AbsoluteTime peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

 private:
  static AbsoluteTime Now(void *self) {
    auto *clock = static_cast<FakeClock *>(self);
    std::lock_guard<std::mutex> lock(clock->mutex_);
    const AbsoluteTime now = clock->now_;
    clock->now_ += clock->tick_;
    return now;
  }
  static void WaitUntil(void *self, AbsoluteTime deadline) {
    auto *clock = static_cast<FakeClock *>(self);
    std::lock_guard<std::mutex> lock(clock->mutex_);
    if (clock->now_ < deadline) clock->now_ = deadline;
  }

  std::mutex mutex_;
  AbsoluteTime now_;
  AbsoluteTime tick_;
};

// One step as the trace records it. Kinds: 'P' MPYield, 'H' the host's yield, 'T' YieldToAnyThread,
// 'M' MoviesTask, 'D' MPDelayUntil (time: its deadline), 'U' UpTime (time: what it read),
// 'A' AddDurationToAbsolute (time: its result).
struct Step {
  char kind;
  AbsoluteTime time;
};

class StepTrace {
 public:
  explicit StepTrace(zkthost::Host &host) : host_(host) {
    Current() = this;
    ZKTPlatformObserveTiming(&StepTrace::Observe, this);
    zkthost::HostControls(host_).whenYielded([this] {
      add('H', 0);
      if (duringHostYield) duringHostYield();
    });
  }
  ~StepTrace() {
    ZKTPlatformObserveTiming(nullptr, nullptr);
    zkthost::HostControls(host_).whenYielded(nullptr);
    Current() = nullptr;
  }
  StepTrace(const StepTrace &) = delete;
  StepTrace &operator=(const StepTrace &) = delete;

  // The trace that MoviesTask of a test reports to.
  static StepTrace *&Current() {
    static StepTrace *current = nullptr;
    return current;
  }

  void add(char kind, AbsoluteTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({kind, time});
  }
  std::vector<Step> steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // The yields and pauses alone, a space between passes: "PHTMD PHTM". Every pass takes its
  // steps in the same order, so a pass begins wherever the first step the mode leaves on recurs.
  std::string passes() {
    std::string out;
    char first = 0;
    for (const Step &s : steps()) {
      if (s.kind == 'U' || s.kind == 'A') continue;
      if (first == 0)
        first = s.kind;
      else if (s.kind == first)
        out.push_back(' ');
      out.push_back(s.kind);
    }
    return out;
  }
  size_t count(char kind) {
    size_t n = 0;
    for (const Step &s : steps()) n += s.kind == kind;
    return n;
  }

  // Run inside every host yield, after it is recorded.
  std::function<void()> duringHostYield;

 private:
  static void Observe(void *self, ZKTTimingCall call, AbsoluteTime time) {
    auto *trace = static_cast<StepTrace *>(self);
    switch (call) {
      case kZKTCallUpTime: trace->add('U', time); break;
      case kZKTCallAddDurationToAbsolute: trace->add('A', time); break;
      case kZKTCallMPYield: trace->add('P', 0); break;
      case kZKTCallYieldToAnyThread: trace->add('T', 0); break;
      case kZKTCallMPDelayUntil: trace->add('D', time); break;
      default: break;
    }
  }

  zkthost::Host &host_;
  std::mutex mutex_;
  std::vector<Step> steps_;
};

}  // namespace zkt::test
