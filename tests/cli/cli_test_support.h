// What the tests of the zkthost command share: running it as a user would, with a plug-in of the
// test's choice, a script in a temporary folder, or an output whose reader has gone.
#pragma once

#include <fcntl.h>
#include <iconv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_folder.h"

inline CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

inline std::string plugin(const char *module) { return std::string("--plugin ") + module + " "; }

// Runs a script with the given plug-in (the real one when none).
inline CommandOutcome runScript(const TempFolder &scratch, const std::string &script, const std::string &options = "",
                                const char *module = nullptr) {
  std::ofstream(scratch / "script") << script;
  return zkthost((module ? plugin(module) : std::string()) + "run " + options + scratch / "script");
}

// Whether the bytes are well-formed UTF-8, as the C library's converter judges them.
inline bool isUTF8(const std::string &bytes) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == iconv_t(-1)) return false;
  std::string in = bytes;
  std::vector<char> out(in.size() * 4 + 4);
  char *from = in.data(), *to = out.data();
  size_t left = in.size(), room = out.size();
  size_t n = iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  return n != size_t(-1) && left == 0;
}

// Runs the command line with a standard output whose reader has gone away already.
inline CommandOutcome runWithClosedOutput(const std::string &commandLine) {
  CommandOutcome run{-1, "", ""};
  int out[2], err[2];
  if (pipe(out) != 0) return run;
  if (pipe(err) != 0) return run;
  close(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    execl("/bin/sh", "sh", "-c", ("exec " + commandLine).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, size_t(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return run;
}
