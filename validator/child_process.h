// Runs a piece of work in a child process whose report the parent can trust: the parent names
// the checks the child must report before it starts it; the child reports over a pipe made for
// it alone and ends with a completion line carrying a token made for that child. The report
// counts only when the completion line arrived, nothing on the pipe was malformed and the child
// exited with status 0; otherwise every expected check fails with how the child ended. The child
// runs in a process group of its own, killed as a whole at the time limit, and any process it
// leaves behind is stopped and fails its checks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "validator/check.h"

namespace zkthost {

// The child's side of the pipe. Writes go straight to the descriptor, so a crash loses nothing
// that was reported before it.
class ChildReport {
 public:
  explicit ChildReport(int fd) : fd_(fd) {}
  void check(const std::string &name, Result result, const std::string &details = "");
  // A named piece of data for the parent ("method", "summary", "at").
  void value(const std::string &key, const std::string &text);

 private:
  void line(const std::vector<std::string> &fields);
  int fd_;
};

struct ExpectedCheck {
  std::string name;
  std::string description;
};

struct ChildRun {
  std::vector<CheckResult> checks;  // one per expected check, in the order expected
  bool trusted = false;             // completed, exited 0, a clean report, nothing left running
  // Data lines; those of an untrusted child are only hints (see lastValue).
  std::vector<std::pair<std::string, std::string>> values;
  bool signalled = false;  // died by a signal or was stopped at its time limit
  std::string ending;      // "crashed with SIGSEGV", ... for an untrusted child
  std::string lastValue(const std::string &key) const;
};

// The child's standard input reads nothing, its output goes to a log whose tail joins the details
// of failed checks, and it leaves without running the process's exit handlers once `work` returns.
ChildRun RunChecksInChild(const std::vector<ExpectedCheck> &expected, const std::function<void(ChildReport &)> &work,
                          std::chrono::milliseconds limit);

// What a child wrote, printable line by line as zkthost prints every text it did not make
// (host/words/printable_text.h): the line breaks kept, control characters and bytes that are not
// UTF-8 escaped.
std::string shownBytes(const std::string &bytes);

}  // namespace zkthost
