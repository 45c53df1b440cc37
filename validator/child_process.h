// Runs a piece of work in a child process and judges how it ended: the parent names the checks
// the child must report before it starts it; the child reports over a pipe made for it alone and
// ends with a completion line carrying a token made for that child. The report counts only when
// the completion line arrived, nothing on the pipe was malformed and the child then exited with
// status 0 (after its exit handlers and the module's destructors ran); otherwise every expected
// check fails with how the child ended. This keeps a faulty plug-in from passing; it does not
// make the report proof against a plug-in written to deceive, which runs in the child and can
// read the token from the child's own memory. The child runs confined (child_sandbox.h) in a
// process group of its own, killed as a whole at the time limit or when this process is told to
// stop, and any process it leaves behind is stopped and fails its checks.
#pragma once

#include <signal.h>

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
  explicit ChildReport(int fd);
  void check(const std::string &name, Result result, const std::string &details = "");
  // A named piece of data for the parent ("method", "summary", "at").
  void value(const std::string &key, const std::string &text);

 private:
  void line(const std::vector<std::string> &fields);
  int fd_;
  std::chrono::steady_clock::time_point last_;  // of the last check, for the time of the next
};

struct ExpectedCheck {
  std::string name;
  std::string description;
};

struct ChildRun {
  std::vector<CheckResult> checks;  // one per expected check, in the order expected
  std::vector<bool> reported;       // by expected check, for a trusted child: whether it reported it
  bool trusted = false;             // completed, exited 0, a clean report, nothing left running
  // Data lines; those of an untrusted child are only hints (see lastValue).
  std::vector<std::pair<std::string, std::string>> values;
  bool signalled = false;  // died by a signal or was stopped at its time limit
  bool outOfTime = false;  // stopped at the end of the whole run (`runEnd`)
  bool stopped = false;    // stopped because this process was told to stop (StopOnSignals)
  std::string ending;      // "crashed with SIGSEGV", ... for an untrusted child
  double seconds = 0;      // how long the child ran
  std::string lastValue(const std::string &key) const;
};

// The child's standard input reads nothing; of what it writes to standard output and error the
// last kLogKept bytes are kept, and their last lines join the details of failed checks. It ends
// with exit(0) once `work` returns and its completion line is written. `limit` is how long the
// child may go without writing to its report (each report line starts it again); `runEnd` ends
// it whatever it writes.
constexpr size_t kLogKept = 64 << 10;
ChildRun RunChecksInChild(const std::vector<ExpectedCheck> &expected, const std::function<void(ChildReport &)> &work,
                          std::chrono::milliseconds limit,
                          std::chrono::steady_clock::time_point runEnd = std::chrono::steady_clock::time_point::max());

// While one lives, SIGTERM, SIGINT and SIGHUP do not end this process at once: the child running
// is killed with its group, its checks are skipped, and stopSignal() names the signal, for the
// caller to remove what it made and then end by it (EndBySignal).
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals &) = delete;
  StopOnSignals &operator=(const StopOnSignals &) = delete;

 private:
  struct ::sigaction previous_[3];  // of SIGTERM, SIGINT and SIGHUP
};
int stopSignal();  // 0 while none came
[[noreturn]] void EndBySignal(int signal);

// "SIGSEGV", or "signal N" for a number without a name.
std::string SignalName(int signal);

// What a child wrote, printable line by line as zkthost prints every text it did not make
// (host/words/printable_text.h): the line breaks kept, control characters and bytes that are not
// UTF-8 escaped.
std::string shownBytes(const std::string &bytes);

}  // namespace zkthost
