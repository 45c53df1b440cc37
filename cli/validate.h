// zkthost validate: checks a plug-in the way a strict host would before trusting it, each load
// and each call in a child process of its own, and reports every check by name.
#pragma once

#include <string>
#include <vector>

namespace zkthost {

struct Check {
  std::string name;         // "loads", "withhold REALBuildString", "call GetHash32ZKT(s as string) as UInt32"
  std::string description;  // one line
  std::string result;       // "passed", "failed", "warning" or "skipped"
  std::string details;
};

std::vector<Check> ValidatePlugin(const std::string &path);

// Prints the report, as text or as {"plugin": PATH, "checks": [...]}; the exit status is 0 when
// no check failed and 1 otherwise.
int PrintValidation(const std::string &path, const std::vector<Check> &checks, bool json);

}  // namespace zkthost
