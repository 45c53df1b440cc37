#include "cli/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "cli/exit_status.h"
#include "cli/output.h"
#include "host/words/printable_text.h"
#include "host/words/words.h"
#include "validator/junit_report.h"
#include "validator/validate.h"
#include "validator/validation_profile.h"

namespace zkthost {
namespace {

bool readSeconds(const std::string &word, double *out, double most = 86400) {
  const auto seconds = readDecimalNumber(word);
  if (!seconds || !std::isfinite(seconds->value) || seconds->value <= 0 || seconds->value > most) return false;
  *out = seconds->value;
  return true;
}

bool readSeed(const std::string &word, uint64_t *out) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so stoull cannot throw; the digit test keeps out signs and spaces, which
  // it would accept.
  if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(word);
  return true;
}

// A check's name and details may quote what the plug-in wrote: printable, so that only the
// report starts a line, and the details' own lines indented under it.
void printCheck(const CheckResult &c) {
  TextOut &out = standardOutput();
  const std::string result = resultName(c.result);
  out << result << std::string(8 - std::min<size_t>(result.size(), 7), ' ') << printableText(c.name) << ": "
      << printableText(c.description) << "\n";
  const std::string_view details = c.details;
  for (size_t start = 0; start < details.size();) {
    const size_t end = std::min(details.find('\n', start), details.size());
    out << "        " << printableText(details.substr(start, end - start)) << "\n";
    start = end + 1;
  }
}

}  // namespace

int validateCommand(const std::string &plugin, const std::vector<std::string> &args, bool json,
                    std::string *usageError) {
  ValidateOptions options;
  bool verbose = false;
  std::string path = plugin;
  std::string junit;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--json") {
      json = true;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "--fuzz") {
      if (!hasValue || !readSeconds(args[++i], &options.fuzzSeconds))
        return (*usageError = "--fuzz needs a number of seconds above 0 and at most 86400", kUsageError);
    } else if (a == "--seed") {
      uint64_t seed;
      if (!hasValue || !readSeed(args[++i], &seed)) return (*usageError = "--seed needs a whole number", kUsageError);
      options.seed = seed;
    } else if (a == "--timeout") {
      if (!hasValue || !readSeconds(args[++i], &options.timeoutSeconds, 7 * 86400))
        return (*usageError = "--timeout needs a number of seconds above 0 and at most 604800", kUsageError);
    } else if (a == "--junit") {
      if (!hasValue || args[i + 1].empty()) return (*usageError = "--junit needs a file name", kUsageError);
      junit = args[++i];
    } else if (a == "--fuzz-skip") {
      if (!hasValue) return (*usageError = "--fuzz-skip needs a method name", kUsageError);
      options.fuzzSkip.push_back(args[++i]);
    } else if (!a.empty() && a[0] == '-') {
      return (*usageError = "unknown option " + a, kUsageError);
    } else if (named) {
      return (*usageError = "validate takes one plug-in at most", kUsageError);
    } else {
      path = a;
      named = true;
    }
  }
  if ((options.seed || !options.fuzzSkip.empty()) && options.fuzzSeconds <= 0)
    return (*usageError = "--seed and --fuzz-skip go with --fuzz", kUsageError);
  std::string normalised;
  if (auto problem = PluginPathProblem(path, &normalised)) return (*usageError = *problem, kUsageError);

  const std::vector<CheckResult> checks = ValidatePlugin(normalised, options);
  std::string junitProblem;
  if (!junit.empty()) {
    std::ofstream file(junit, std::ios::binary | std::ios::trunc);
    file << JUnitReport(normalised, checks);
    file.close();
    if (!file) junitProblem = "zkthost: could not write the JUnit report " + junit + "\n";
  }
  size_t counts[5] = {};
  for (const CheckResult &c : checks) ++counts[int(c.result)];
  const size_t failed = counts[int(Result::Failed)] + counts[int(Result::Crashed)];
  TextOut &out = standardOutput();
  if (json) {
    out << "{\"plugin\": " << jsonString(normalised) << ", \"checks\": [";
    for (size_t i = 0; i < checks.size(); ++i) {
      const CheckResult &c = checks[i];
      out << (i ? ",\n  " : "\n  ") << "{\"name\": " << jsonString(c.name)
          << ", \"description\": " << jsonString(c.description) << ", \"result\": " << jsonString(resultName(c.result))
          << ", \"details\": " << jsonString(c.details) << "}";
    }
    out << "\n]}\n";
  } else {
    out << "validating " << printableText(normalised) << "\n";
    const ValidationProfile profile = ReadValidationProfile(normalised);
    if (profile.present) out << "with the validation profile " << printableText(profile.path) << "\n";
    // Without --verbose only what needs attention is shown, in full.
    for (const CheckResult &c : checks)
      if (verbose || c.result != Result::Passed) printCheck(c);
    if (counts[int(Result::Passed)] == checks.size() && !verbose) {
      out << checks.size() << " checks passed\n";
    } else {
      out << checks.size() << " checks: " << counts[int(Result::Passed)] << " passed, " << counts[int(Result::Failed)]
          << " failed, " << counts[int(Result::Crashed)] << " crashed, " << counts[int(Result::Warning)]
          << " warnings, " << counts[int(Result::Skipped)] << " skipped\n";
    }
  }
  if (!junitProblem.empty()) {
    standardError() << junitProblem;
    return kFailed;
  }
  return failed == 0 ? kDone : kFailed;
}

}  // namespace zkthost
