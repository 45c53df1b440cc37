// A plug-in's validation profile: a small text file beside the module that tells zkthost validate
// which methods to leave out of fuzzing or to fuzz with nil and zero arguments only, each with
// its reason.
#pragma once

#include <string>
#include <vector>

namespace zkthost {

struct ProfileRule {
  enum class Kind { Skip, Zero } kind;
  std::string method;  // a method's name as registered, without its parameters
  std::string reason;
  int line = 0;
};

struct ValidationProfile {
  std::string path;      // where it is looked for: the module's path with ".validation" appended
  bool present = false;  // a file is there
  std::vector<ProfileRule> rules;
  std::vector<std::string> problems;  // "line 3: ..." for each line that is not a rule
  bool skips(const std::string &method) const { return has(ProfileRule::Kind::Skip, method); }
  bool zeroes(const std::string &method) const { return has(ProfileRule::Kind::Zero, method); }

 private:
  bool has(ProfileRule::Kind kind, const std::string &method) const;
};

// The profile of the module at `pluginPath`; a profile is at most kProfileLimit bytes.
constexpr size_t kProfileLimit = 64 << 10;
ValidationProfile ReadValidationProfile(const std::string &pluginPath);

}  // namespace zkthost
