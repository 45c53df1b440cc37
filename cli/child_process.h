// Runs a piece of work in a child process under a time limit, so that a crash or a hang of the
// code under test ends the child, not the caller. The child writes its findings to a report
// file; what it prints goes to a log.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace zkthost {

struct ChildOutcome {
  enum class End { Exited, Signalled, TimedOut, NotStarted } end = End::NotStarted;
  int code = 0;        // the exit status, or the signal that ended the child
  std::string report;  // what the child wrote to its report file
  std::string log;     // its standard output and standard error

  bool exitedCleanly() const { return end == End::Exited && code == 0; }
  // "exited with status 3", "was killed by signal 11 (Segmentation fault)", ...
  std::string describeEnd() const;
};

// The child reads nothing (its standard input is /dev/null) and leaves without running the
// process's exit handlers once `work` returns.
ChildOutcome RunInChild(const std::function<void(std::FILE *report)> &work, std::chrono::milliseconds limit);

}  // namespace zkthost
