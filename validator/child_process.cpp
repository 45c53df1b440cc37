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

std::string SignalName(int signal) {
  const char *abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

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

// Orphans of the child are handed to this process rather than to init, so that none outlives it.
void BecomeSubreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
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

[[noreturn]] void RunChild(int reportFd, int logFd, const std::string &token,
                           const std::function<void(ChildReport &)> &work) {
  setpgid(0, 0);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  dup2(logFd, STDOUT_FILENO);
  dup2(logFd, STDERR_FILENO);
  // Nothing of the parent's but the report pipe stays open.
  if (reportFd > 3) close_range(3, unsigned(reportFd) - 1, 0);
  close_range(unsigned(reportFd) + 1, ~0u, 0);
  takeStartingStateAgain();  // the host's messages go to the log too
  ChildReport report(reportFd);
  work(report);
  std::fflush(nullptr);
  report.value("done", token);
  _exit(0);
}

}  // namespace

std::string shownBytes(const std::string &bytes) { return printableLines(bytes); }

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
  line({"check", name, resultName(result), details});
}

void ChildReport::value(const std::string &key, const std::string &text) { line({"value", key, text}); }

std::string ChildRun::lastValue(const std::string &key) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == key) return it->second;
  return "";
}

ChildRun RunChecksInChild(const std::vector<ExpectedCheck> &expected, const std::function<void(ChildReport &)> &work,
                          std::chrono::milliseconds limit) {
  BecomeSubreaper();
  ChildRun out;
  auto failAll = [&](Result result, const std::string &why) {
    out.checks.clear();
    for (const ExpectedCheck &e : expected) out.checks.push_back({e.name, e.description, result, why});
    return out;
  };
  const std::string token = NewToken();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return failAll(Result::Failed, "could not make a pipe: " + std::string(strerror(errno)));
  std::FILE *log = std::tmpfile();
  if (log == nullptr) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return failAll(Result::Failed, "could not make a log file: " + std::string(strerror(errno)));
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    RunChild(pipeFds[1], fileno(log), token, work);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    std::fclose(log);
    return failAll(Result::Failed, "could not start a child process: " + std::string(strerror(errno)));
  }
  setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

  std::string report;
  bool pipeOpen = true, exited = false, timedOut = false, overflow = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto drain = [&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        if (report.size() < kReportLimit)
          report.append(buffer, size_t(n));
        else
          overflow = true;
        continue;
      }
      if (n == 0) pipeOpen = false;
      return;
    }
  };
  // The child is left unreaped until its group has been killed, so that its id, which names the
  // group, cannot pass to another process meanwhile.
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  while (!exited) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // The end of the pipe wakes this at once when the child exits; without the pipe, a short nap.
    poll(&p, pipeOpen ? 1 : 0, pipeOpen ? 5 : 1);
    if (pipeOpen) drain();
    exited = ended();
    if (!exited && std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      exited = timedOut = true;
    }
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  // What was written before the end; a descendant holding the pipe open cannot keep this waiting.
  if (pipeOpen) drain();
  const size_t leftovers = StopLeftovers();
  close(pipeFds[0]);

  std::string logText;
  {
    std::fflush(log);
    std::rewind(log);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) {
      logText.append(buffer, n);
      if (logText.size() > 2 * kReportLimit) logText.erase(0, logText.size() - kReportLimit);
    }
    std::fclose(log);
  }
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
    else if (ok && text.size() == 4 && text[0] == "check" && reportedResult(text[2], &result)) {
      bool known = false;
      for (const ExpectedCheck &e : expected) known = known || e.name == text[1];
      if (!known || reported.count(text[1]))
        ok = false;
      else
        reported[text[1]] = {text[1], "", result, text[3]};
    } else {
      ok = false;
    }
    if (!ok) {
      junk = raw;
      break;
    }
  }

  if (timedOut) {
    out.signalled = true;
    out.ending = "did not finish within " + std::to_string(limit.count() / 1000.0).substr(0, 4) +
                 " s and was stopped with its process group";
  } else if (WIFSIGNALED(status)) {
    out.signalled = true;
    out.ending = "crashed with " + SignalName(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.ending = "did not report: the plug-in exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (!completed && junk.empty()) {
    out.ending = "did not report: the plug-in exited";
  }
  if (!out.ending.empty()) return failAll(Result::Crashed, out.ending + tail);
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
    if (it == reported.end())
      out.checks.push_back({e.name, e.description, Result::Failed, "the check was not reported"});
    else
      out.checks.push_back({e.name, e.description, it->second.result, it->second.details});
  }
  return out;
}

}  // namespace zkthost
