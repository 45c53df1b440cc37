/*
 * Maps check results to their report words and back, with resultName as the one table for both
 * directions.
 */
#include "validator/check.h"

namespace zkthost {

const char *resultName(Result result) {
  switch (result) {
    case Result::Passed: return "passed";
    case Result::Failed: return "failed";
    case Result::Warning: return "warning";
    case Result::Skipped: return "skipped";
    case Result::Crashed: return "crashed";
  }
  return "failed";
}

bool reportedResult(std::string_view name, Result *out) {
  // On a match *out is set; for "crashed" or an unknown word it stays untouched.
  for (Result r : {Result::Passed, Result::Failed, Result::Warning, Result::Skipped})
    if (name == resultName(r)) {
      *out = r;
      return true;
    }
  return false;
}

}  // namespace zkthost
