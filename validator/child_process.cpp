#include "validator/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/services/folder_items.h"
#include "host/starting_state.h"
#include "host/words/hex.h"
#include "host/words/printable_text.h"
#include "host/words/words.h"
#include "validator/child_sandbox.h"

namespace zkthost {
namespace {

// What a child may write before its report stops being read: far more than any report, far less
// than a runaway writer could fill.
constexpr size_t kReportLimit = 4 << 20;
constexpr size_t kLogTailLines = 12;

std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

bool Unescape(const std::string &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    const char c = text[i];
    if (c == 'n')
      out->push_back('\n');
    else if (c == 't')
      out->push_back('\t');
    else if (c == '\\')
      out->push_back('\\');
    else
      return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

std::string NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  // Without the kernel's randomness the token is still unknown to code that never saw it.
  if (got < sizeof bytes) {
    srandom(unsigned(getpid()) ^ unsigned(time(nullptr)));
    for (unsigned char &b : bytes) b = static_cast<unsigned char>(random());
  }
  return toHex(std::string_view(reinterpret_cast<const char *>(bytes), sizeof bytes));
}

volatile sig_atomic_t gStopSignal = 0;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void NoteStop(int signal) { gStopSignal = signal; }

std::string Tail(const std::string &log) {
  size_t at = log.size(), lines = kLogTailLines;
  while (at > 0 && (log[at - 1] == '\n')) --at;
  const size_t end = at;
  while (lines-- > 0 && at > 0) {
    const size_t nl = log.rfind('\n', at - 1);
    at = nl == std::string::npos ? 0 : nl;
  }
  while (at < end && log[at] == '\n') ++at;
  return shownBytes(log.substr(at, end - at));
}

// Orphans of the child are handed to this process rather than to init, so that none outlives it;
// and no child may trace this process or touch its memory.
void BecomeSubreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
  ProtectParent();
}

// Every child of this process: after the child under test is gone, those are what it left. Each
// thread's list of children where the kernel keeps one, otherwise every process's parent.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (dirent *e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::FILE *f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/children").c_str(), "r");
      if (f == nullptr) continue;
      listed = true;
      for (int pid; std::fscanf(f, "%d", &pid) == 1;) out.push_back(pid_t(pid));
      std::fclose(f);
    }
    closedir(tasks);
  }
  if (listed) return out;
  const pid_t self = getpid();
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent *e = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::FILE *f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char buffer[512];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    // The name in parentheses may hold anything; the fields after its last ')' do not.
    const char *close = std::strrchr(buffer, ')');
    char state;
    int parent;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == self)
      out.push_back(pid_t(pid));
  }
  closedir(proc);
  return out;
}

// Stops and reaps what a child left; how many there were.
size_t StopLeftovers() {
  size_t count = 0;
  for (int round = 0; round < 8; ++round) {
    const std::vector<pid_t> left = Children();
    if (left.empty()) break;
    for (pid_t p : left) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      ++count;
    }
  }
  return count;
}

[[noreturn]] void RunChild(pid_t parent, int reportFd, int logFd, const std::string &token,
                           const std::function<void(ChildReport &)> &work) {
  setpgid(0, 0);
  for (int s : kStopSignals) signal(s, SIG_DFL);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  dup2(logFd, STDOUT_FILENO);
  dup2(logFd, STDERR_FILENO);
  // Nothing of the parent's but the report pipe stays open.
  if (reportFd > 3) close_range(3, unsigned(reportFd) - 1, 0);
  close_range(unsigned(reportFd) + 1, ~0u, 0);
  takeStartingStateAgain();  // the host's messages go to the log too
  const std::string missing = ConfineChild(parent);
  if (!missing.empty()) std::fprintf(stderr, "zkthost validate: the child is not fully confined (%s)\n", missing.c_str());
  ChildReport report(reportFd);
  work(report);
  std::fflush(nullptr);
  report.value("done", token);
  // The module's destructors and the exit handlers run now; a crash among them fails the report.
  std::exit(0);
}

// The last kLogKept bytes of what a child wrote to its standard output and error.
class LogTail {
 public:
  void add(const char *bytes, size_t n) {
    text_.append(bytes, n);
    if (text_.size() > 2 * kLogKept) text_.erase(0, text_.size() - kLogKept);
  }
  std::string kept() const { return text_.size() > kLogKept ? text_.substr(text_.size() - kLogKept) : text_; }

 private:
  std::string text_;
};

}  // namespace

std::string shownBytes(const std::string &bytes) { return printableLines(bytes); }

ChildReport::ChildReport(int fd) : fd_(fd), last_(std::chrono::steady_clock::now()) {}

void ChildReport::line(const std::vector<std::string> &fields) {
  std::string text;
  for (const std::string &f : fields) {
    if (!text.empty()) text += '\t';
    text += Escape(f);
  }
  text += '\n';
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the plug-in closed or broke the pipe: the report will not count
    at += size_t(n);
  }
}

void ChildReport::check(const std::string &name, Result result, const std::string &details) {
  const auto now = std::chrono::steady_clock::now();
  // Written and read without the locale, which the plug-in in this child may have changed.
  const std::string seconds = fixedNumberText(std::chrono::duration<double>(now - last_).count(), 3);
  last_ = now;
  line({"check", name, resultName(result), details, seconds});
}

void ChildReport::value(const std::string &key, const std::string &text) { line({"value", key, text}); }

std::string ChildRun::lastValue(const std::string &key) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == key) return it->second;
  return "";
}

ChildRun RunChecksInChild(const std::vector<ExpectedCheck> &expected, const std::function<void(ChildReport &)> &work,
                          std::chrono::milliseconds limit, std::chrono::steady_clock::time_point runEnd) {
  BecomeSubreaper();
  ChildRun out;
  const auto started = std::chrono::steady_clock::now();
  auto failAll = [&](Result result, const std::string &why) {
    out.checks.clear();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const ExpectedCheck &e : expected)
      out.checks.push_back({e.name, e.description, result, why, out.seconds / double(expected.size())});
    return out;
  };
  if (gStopSignal != 0) {
    out.stopped = true;
    return failAll(Result::Skipped, "not reached: validation was stopped by " + SignalName(gStopSignal));
  }
  if (std::chrono::steady_clock::now() >= runEnd) {
    out.outOfTime = true;
    return failAll(Result::Skipped, "not reached within the time limit of the whole run");
  }
  const std::string token = NewToken();
  int pipeFds[2], logFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return failAll(Result::Failed, "could not make a pipe: " + std::string(strerror(errno)));
  if (pipe2(logFds, O_CLOEXEC) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return failAll(Result::Failed, "could not make a pipe: " + std::string(strerror(errno)));
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    close(logFds[0]);
    RunChild(parent, pipeFds[1], logFds[1], token, work);
  }
  close(pipeFds[1]);
  close(logFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    close(logFds[0]);
    return failAll(Result::Failed, "could not start a child process: " + std::string(strerror(errno)));
  }
  setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  fcntl(logFds[0], F_SETFL, O_NONBLOCK);

  std::string report;
  LogTail log;
  bool pipeOpen = true, logOpen = true, exited = false, timedOut = false, overflow = false;
  int status = 0;
  auto quietUntil = std::chrono::steady_clock::now() + limit;
  // True when anything arrived.
  auto drain = [&](int fd, bool *open, const std::function<void(const char *, size_t)> &keep) {
    char buffer[65536];
    bool got = false;
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        keep(buffer, size_t(n));
        got = true;
        continue;
      }
      if (n == 0) *open = false;
      return got;
    }
  };
  auto keepReport = [&](const char *bytes, size_t n) {
    if (report.size() < kReportLimit)
      report.append(bytes, n);
    else
      overflow = true;
  };
  auto keepLog = [&](const char *bytes, size_t n) { log.add(bytes, n); };
  // The child is left unreaped until its group has been killed, so that its id, which names the
  // group, cannot pass to another process meanwhile.
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  while (!exited) {
    pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {logFds[0], POLLIN, 0}};
    // The end of the pipe wakes this at once when the child exits; without the pipe, a short nap.
    if (pipeOpen && logOpen)
      poll(p, 2, 5);
    else if (pipeOpen || logOpen)
      poll(pipeOpen ? &p[0] : &p[1], 1, 5);
    else
      poll(nullptr, 0, 1);
    // Each report line gives the child its limit again; the run's end bounds a child that keeps writing.
    if (pipeOpen && drain(pipeFds[0], &pipeOpen, keepReport)) quietUntil = std::chrono::steady_clock::now() + limit;
    if (logOpen) drain(logFds[0], &logOpen, keepLog);
    exited = ended();
    const auto now = std::chrono::steady_clock::now();
    if (!exited && (now >= quietUntil || now >= runEnd || gStopSignal != 0)) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      exited = timedOut = true;
      out.outOfTime = now >= runEnd && now < quietUntil;
      out.stopped = gStopSignal != 0;
    }
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  // What was written before the end; a descendant holding a pipe open cannot keep this waiting.
  if (pipeOpen) drain(pipeFds[0], &pipeOpen, keepReport);
  if (logOpen) drain(logFds[0], &logOpen, keepLog);
  const size_t leftovers = StopLeftovers();
  close(pipeFds[0]);
  close(logFds[0]);

  const std::string logText = log.kept();
  const std::string tail = logText.empty() ? "" : "\nits last output:\n" + Tail(logText);

  // Parse: every line is a check, a value or the completion line; anything else spoils the report.
  std::map<std::string, CheckResult> reported;
  std::string junk;
  bool completed = false;
  size_t start = 0;
  while (start < report.size()) {
    const size_t nl = report.find('\n', start);
    if (nl == std::string::npos) {
      junk = report.substr(start);
      break;
    }
    const std::string raw = report.substr(start, nl - start);
    start = nl + 1;
    std::vector<std::string> fields = Split(raw);
    std::vector<std::string> text(fields.size());
    bool ok = true;
    for (size_t i = 0; i < fields.size() && ok; ++i) ok = Unescape(fields[i], &text[i]);
    Result result;
    if (ok && completed)
      ok = false;  // nothing may follow the completion line
    else if (ok && text.size() == 3 && text[0] == "value" && text[1] == "done")
      completed = text[2] == token, ok = completed;
    else if (ok && text.size() == 3 && text[0] == "value")
      out.values.emplace_back(text[1], text[2]);
    else if (ok && text.size() == 5 && text[0] == "check" && reportedResult(text[2], &result)) {
      bool known = false;
      for (const ExpectedCheck &e : expected) known = known || e.name == text[1];
      const auto seconds = readDecimalNumber(text[4]);
      if (!known || reported.count(text[1]) || !seconds || !(seconds->value >= 0))
        ok = false;
      else
        reported[text[1]] = {text[1], "", result, text[3], seconds->value};
    } else {
      ok = false;
    }
    if (!ok) {
      junk = raw;
      break;
    }
  }

  if (out.stopped)
    return failAll(Result::Skipped, "not finished: validation was stopped by " + SignalName(gStopSignal));
  if (out.outOfTime) return failAll(Result::Skipped, "not finished within the time limit of the whole run");
  if (timedOut) {
    out.signalled = true;
    out.ending = "did not finish within " + std::to_string(limit.count() / 1000.0).substr(0, 4) +
                 " s and was stopped with its process group";
  } else if (WIFSIGNALED(status)) {
    out.signalled = true;
    out.ending = "crashed with " + SignalName(WTERMSIG(status));
    if (WTERMSIG(status) == FilterSignal())
      out.ending += " (a system call the child may not make: signalling, tracing or reaching into another process)";
    else if (completed)
      out.ending += " after it reported, as it ended (exit handlers, the module's destructors)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && completed) {
    out.ending = "exited with status " + std::to_string(WEXITSTATUS(status)) +
                 " after it reported, as it ended (exit handlers, the module's destructors)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.ending = "did not report: the plug-in exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (!completed && junk.empty()) {
    out.ending = "did not report: the plug-in exited";
  }
  if (!out.ending.empty()) return failAll(Result::Crashed, out.ending + tail);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (overflow)
    return failAll(Result::Failed, "the report channel carried more than " + std::to_string(kReportLimit) + " bytes");
  if (!junk.empty())
    return failAll(Result::Failed, "the report channel carried what is not a report line: \"" +
                                       shownBytes(junk.substr(0, 200)) + (junk.size() > 200 ? "..." : "") + "\"");
  if (leftovers > 0)
    return failAll(Result::Failed,
                   "left " + std::to_string(leftovers) + " process(es) running after it finished; they were stopped");
  out.trusted = true;
  for (const ExpectedCheck &e : expected) {
    auto it = reported.find(e.name);
    out.reported.push_back(it != reported.end());
    if (it == reported.end())
      out.checks.push_back({e.name, e.description, Result::Failed, "the check was not reported", 0});
    else
      out.checks.push_back({e.name, e.description, it->second.result, it->second.details,
                            expected.size() == 1 ? out.seconds : it->second.seconds});
  }
  return out;
}

std::string SignalName(int signal) {
  const char *abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

static_assert(std::size(kStopSignals) == 3, "StopOnSignals keeps the dispositions of three signals");

StopOnSignals::StopOnSignals() {
  struct sigaction action{};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
}

StopOnSignals::~StopOnSignals() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
}

int stopSignal() { return gStopSignal; }

void EndBySignal(int signal) {
  std::fflush(nullptr);
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace zkthost
