// Runs a command line through the shell as a user would, for tests of the zkthost command.
#pragma once

#include <string>

struct CommandOutcome {
  int status;       // the exit status; 128 + the signal number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

CommandOutcome runCommand(const std::string &commandLine);
