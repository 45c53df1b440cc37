// One check of zkthost validate and how it came out.
#pragma once

#include <string>
#include <string_view>

namespace zkthost {

// Crashed: the child process that was to report the check died by a signal, ran out of time or
// exited before it said it had finished.
enum class Result { Passed, Failed, Warning, Skipped, Crashed };

const char *resultName(Result result);  // "passed", "failed", "warning", "skipped", "crashed"
// The results a child may report for itself: every one but Crashed, which only its parent judges.
bool reportedResult(std::string_view name, Result *out);
inline bool isFailure(Result r) { return r == Result::Failed || r == Result::Crashed; }

struct CheckResult {
  std::string name;         // "loads", "withhold REALBuildString", "call GetHash32ZKT(s as string) as UInt32"
  std::string description;  // one line
  Result result = Result::Failed;
  std::string details;
  double seconds = 0;  // what the check took; a share of its child's time when the child could not say
};

}  // namespace zkthost
