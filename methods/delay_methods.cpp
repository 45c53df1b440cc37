#include "methods/delay_methods.h"

#include <time.h>

#include <cmath>

#include "plugin/host_services.h"
#include "plugin/runtime_helpers.h"
#include "platform/quicktime.h"
#include "platform/timing.h"

namespace {

constexpr Duration kLongestDelay = 0x7FFFFFFF;  // milliseconds
constexpr double kPauseAbove = 0.01;            // seconds left
constexpr double kPauseUpTo = 0.02;
constexpr Duration kPause = 10;                 // milliseconds

// Neither NaN nor an infinity is a time to wait for; NaN fails every comparison, so the first
// test alone already turns it away.
bool IsWaitableTime(double time) { return time > 0 && !std::isinf(time); }

// The delay in milliseconds, truncated toward zero. The comparison comes first because
// converting a double beyond the 32-bit range is undefined.
Duration DelayMilliseconds(double time) {
  const double milliseconds = time * 1000.0;
  return milliseconds >= double(kLongestDelay) ? kLongestDelay : Duration(milliseconds);
}

double RemainingSeconds(AbsoluteTime deadline, AbsoluteTime now) {
  return double(AbsoluteDeltaToNanoseconds(deadline, now)) / 1000000000.0;
}

timespec SleepRequest(double time) {
  const double seconds = std::floor(time);
  if (seconds > 2147483647.0) return {2147483647, 999999999};
  // (time - seconds) is below 1, but the product can round to a full second in the last bit.
  long nanoseconds = long((time - seconds) * 1000000000.0);
  if (nanoseconds > 999999999) nanoseconds = 999999999;
  return {time_t(int32_t(seconds)), nanoseconds};
}

}  // namespace

void RBDelay(double time) { RBDelay2(time, 0); }

void RBDelay2(double time, int32_t mode) {
  if (!IsWaitableTime(time)) return;
  const AbsoluteTime start = UpTime();
  const AbsoluteTime deadline = AddDurationToAbsolute(DelayMilliseconds(time), start);
  AbsoluteTime now = UpTime();
  if (now >= deadline) return;
  double remaining = RemainingSeconds(deadline, now);
  if (!(remaining > 0)) return;
  do {
    if (!(mode & kDelayNoProcessorYield)) MPYield();
    if (!(mode & kDelayNoHostYield)) REALYieldToRB();
    if (!(mode & kDelayNoThreadYield)) YieldToAnyThread();
    if (!(mode & kDelayNoMovies) && isMainThread() && MoviesTask != nullptr) MoviesTask(nullptr, 0);
    if (!(mode & kDelayNoPause) && remaining > kPauseAbove && remaining <= kPauseUpTo) {
      AbsoluteTime until = AddDurationToAbsolute(kPause, UpTime());
      MPDelayUntil(&until);
    }
    now = UpTime();
    if (now >= deadline) break;
    remaining = RemainingSeconds(deadline, now);
  } while (remaining > 0);
}

void RBSleep(double time) {
  if (!IsWaitableTime(time)) return;
  const timespec request = SleepRequest(time);
  nanosleep(&request, nullptr);
}
