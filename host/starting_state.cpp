#include "host/starting_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

namespace zkthost {
namespace {

// The signals whose dispositions the host relies on: SIGPIPE ignored (zkthost reports a reader
// that went away as a failed write), SIGCHLD as it was (the validator waits for its children).
constexpr int kGuardedSignals[] = {SIGPIPE, SIGCHLD};

struct StartingState {
  bool taken = false;
  std::string folder;  // ends without a slash, "/" alone for the root; empty when unknown
  int output = STDOUT_FILENO;
  int errors = STDERR_FILENO;
  pid_t pid = 0;
  struct sigaction dispositions[std::size(kGuardedSignals)];
};

// Trivially destroyed on purpose: an exit handler may read it after the static destructors ran.
StartingState &state() {
  static StartingState *s = new StartingState;
  return *s;
}

// A duplicate of a standard descriptor, above the numbers a plug-in is likely to reuse; the
// descriptor itself when it is not open or cannot be duplicated.
int duplicate(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  return copy >= 0 ? copy : fd;
}

}  // namespace

void takeStartingState() {
  StartingState &s = state();
  if (s.taken) return;
  s.taken = true;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) s.folder = cwd;
  s.output = duplicate(STDOUT_FILENO);
  s.errors = duplicate(STDERR_FILENO);
  s.pid = getpid();
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) sigaction(kGuardedSignals[i], nullptr, &s.dispositions[i]);
}

void takeStartingStateAgain() {
  state().taken = false;
  takeStartingState();
}

std::string fromStartingFolder(const std::string &path) {
  const StartingState &s = state();
  if (path.empty() || path[0] == '/' || s.folder.empty()) return path;
  return s.folder == "/" ? "/" + path : s.folder + "/" + path;
}

int startingOutput() { return state().output; }
int startingErrors() { return state().errors; }

bool inHostProcess() { return state().pid == 0 || getpid() == state().pid; }
void adoptThisProcess() { state().pid = getpid(); }

bool writeAll(int fd, const char *bytes, size_t size) {
  if (!inHostProcess()) {
    static const char kStop[] = "zkthost: a child process the plug-in forked came back into the host; it stops here\n";
    ssize_t ignored = write(state().errors, kStop, sizeof kStop - 1);
    (void)ignored;
    _exit(3);
  }
  // SIGPIPE for a write is sent to the writing thread; held back here, it stays pending and is
  // taken off below, so that no disposition a plug-in set comes into play.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  bool ok = true;
  bool brokenPipe = false;
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      brokenPipe = errno == EPIPE;
      ok = false;
      break;
    }
    bytes += n;
    size -= size_t(n);
  }
  const int saved = errno;
  if (brokenPipe) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return ok;
}

std::vector<std::string> restoreSignalDispositions() {
  std::vector<std::string> changed;
  StartingState &s = state();
  if (!s.taken) return changed;
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    struct sigaction now;
    if (sigaction(kGuardedSignals[i], nullptr, &now) != 0) continue;
    const struct sigaction &was = s.dispositions[i];
    const bool same = now.sa_handler == was.sa_handler && (now.sa_flags & SA_SIGINFO) == (was.sa_flags & SA_SIGINFO);
    if (same) continue;
    sigaction(kGuardedSignals[i], &was, nullptr);
    changed.push_back(std::string("the plug-in changed the disposition of SIG") + sigabbrev_np(kGuardedSignals[i]) +
                      "; the host put it back");
  }
  return changed;
}

}  // namespace zkthost
