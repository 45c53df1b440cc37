/*
 * Runs the line in a shell, collecting standard output through a pipe and standard error through a
 * temporary file. The status stays -1 if that file or the shell cannot be had.
 */
#include "tests/support/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

CommandOutcome runCommand(const std::string &commandLine) {
  CommandOutcome run{-1, "", ""};
  char errPath[] = "/tmp/zkt_command_err-XXXXXX";
  int fd = mkstemp(errPath);
  if (fd < 0) return run;
  close(fd);
  // The parentheses make the redirection cover every command in the line, not just the last.
  std::string command = "( " + commandLine + " ) 2>" + errPath;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  std::ifstream err(errPath, std::ios::binary);
  std::ostringstream text;
  text << err.rdbuf();
  run.err = text.str();
  unlink(errPath);
  return run;
}
