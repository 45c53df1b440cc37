/*
 * Turns the text file beside a plug-in into rules that can be looked up by method, with checks on
 * the file as a whole coming first and returning without rules, while a bad line adds a problem
 * and reading goes on.
 */
#include "validator/validation_profile.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zkthost {
namespace {

// The newline needs no place in the set because getline has removed it; "\r" is there for files
// with CRLF line ends.
std::string Trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool ValidationProfile::has(ProfileRule::Kind kind, const std::string &method) const {
  for (const ProfileRule &r : rules)
    if (r.kind == kind && r.method == method) return true;
  return false;
}

ValidationProfile ReadValidationProfile(const std::string &pluginPath) {
  ValidationProfile out;
  out.path = pluginPath + ".validation";
  struct stat st;
  // Any failure of stat, not just a missing file, leaves `present` false and reports no problem.
  if (stat(out.path.c_str(), &st) != 0) return out;
  out.present = true;
  // Tested before the open below, which on a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    out.problems.push_back("it is not a regular file");
    return out;
  }
  if (st.st_size > off_t(kProfileLimit)) {
    out.problems.push_back("it is " + std::to_string(st.st_size) + " bytes, more than a profile may be (" +
                           std::to_string(kProfileLimit) + ")");
    return out;
  }
  std::ifstream file(out.path, std::ios::binary);
  if (!file) {
    out.problems.push_back("it cannot be read");
    return out;
  }
  std::string text;
  int number = 0;
  while (std::getline(file, text)) {
    // Blank and comment lines count too, so the reported number matches the file.
    ++number;
    const std::string line = Trimmed(text);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string rule, method;
    words >> rule >> method;
    std::string reason;
    // Takes the rest of the line, inner spaces included: "skip Foo runs too long" gives "runs too
    // long".
    std::getline(words, reason);
    reason = Trimmed(reason);
    const std::string where = "line " + std::to_string(number) + ": ";
    if (rule != "skip" && rule != "zero") {
      out.problems.push_back(where + "\"" + rule + "\" is not a rule (skip or zero)");
    } else if (method.empty()) {
      out.problems.push_back(where + rule + " names no method");
    } else if (reason.empty()) {
      out.problems.push_back(where + rule + " " + method + " gives no reason");
    } else {
      out.rules.push_back({rule == "skip" ? ProfileRule::Kind::Skip : ProfileRule::Kind::Zero, method, reason, number});
    }
  }
  return out;
}

}  // namespace zkthost
