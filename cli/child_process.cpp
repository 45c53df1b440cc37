/*
 * Forks a child to run the work and polls for its end until the time limit passes, then kills it.
 * Two temporary files, opened before the fork and so shared by both processes, carry the report
 * and the log back to the parent. The parent reads them after the child has been reaped, and the
 * outcome stays NotStarted until an end is known.
 */
#include "cli/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace zkthost {
namespace {

std::string ReadAll(std::FILE *file) {
  std::string out;
  std::fflush(file);
  // The child's writes moved the file offset both processes share, so reading must go back to the
  // start.
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  return out;
}

// Closes the files on every way out.
struct TemporaryFiles {
  std::FILE *report = std::tmpfile();
  std::FILE *log = std::tmpfile();
  ~TemporaryFiles() {
    if (report != nullptr) std::fclose(report);
    if (log != nullptr) std::fclose(log);
  }
};

}  // namespace

std::string ChildOutcome::describeEnd() const {
  switch (end) {
    case End::Exited: return "exited with status " + std::to_string(code);
    case End::Signalled: return "was killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    case End::TimedOut: return "did not finish in time and was stopped";
    case End::NotStarted: return "could not be started";
  }
  return "ended";
}

ChildOutcome RunInChild(const std::function<void(std::FILE *report)> &work, std::chrono::milliseconds limit) {
  ChildOutcome out;
  TemporaryFiles files;
  if (files.report == nullptr || files.log == nullptr) return out;
  // Output still buffered here would be copied into the child and written a second time by its own
  // flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return out;
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // Both streams share the log's one offset, so neither overwrites the other.
    dup2(fileno(files.log), STDOUT_FILENO);
    dup2(fileno(files.log), STDERR_FILENO);
    work(files.report);
    // _exit does not flush stdio, so without this a buffered report would be lost.
    std::fflush(nullptr);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return out;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      out.end = ChildOutcome::End::TimedOut;
      break;
    }
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  if (out.end != ChildOutcome::End::TimedOut) {
    if (WIFEXITED(status)) {
      out.end = ChildOutcome::End::Exited;
      out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      out.end = ChildOutcome::End::Signalled;
      out.code = WTERMSIG(status);
    }
  }
  out.report = ReadAll(files.report);
  out.log = ReadAll(files.log);
  return out;
}

}  // namespace zkthost
