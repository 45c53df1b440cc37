// zkthost validate: checks a plug-in the way a strict host would before trusting it. One table
// of checks, each load in a confined child process of its own and the calls in batches of them
// (child_process.h), the whole registered surface called with nil and zero arguments, and on
// request a time of fuzzing with random arguments whose failures come with a run script; the
// whole run under one time limit, the plug-in's validation profile obeyed when it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "validator/check.h"

namespace zkthost {

// The time the whole run may take beyond what --fuzz asks for, when --timeout does not say.
constexpr double kDefaultTimeout = 900;

struct ValidateOptions {
  double fuzzSeconds = 0;             // 0: no fuzzing
  std::optional<uint64_t> seed;       // the fuzzer's; a fresh one when none is given
  std::vector<std::string> fuzzSkip;  // method names the fuzzer leaves alone
  double timeoutSeconds = 0;          // the whole run's bound; 0: kDefaultTimeout + fuzzSeconds
};

// Why `path` cannot be validated at all, in the host loader's words (pluginFileProblem: empty,
// missing, a folder, a device, a FIFO, more than 2147483647 bytes), or nothing, with `normalised`
// its absolute form without "." and ".." components and symbolic links resolved. Decided without
// opening the file.
std::optional<std::string> PluginPathProblem(const std::string &path, std::string *normalised);

// Every check of the table, in order, on the plug-in at the normalised `path`. Told to stop
// (SIGTERM, SIGINT, SIGHUP), it ends every child, removes what it made and ends this process by
// that signal.
std::vector<CheckResult> ValidatePlugin(const std::string &path, const ValidateOptions &options = {});

// One row of the table, as `validate --verbose` and the manual list them.
struct CheckRowInfo {
  const char *name;  // a check's name, or the first word of a family of checks ("call", "withhold")
  const char *description;
};
std::vector<CheckRowInfo> CheckTable();

}  // namespace zkthost
