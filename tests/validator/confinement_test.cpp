// zkthost validate against plug-ins that reach for the validator itself, and ended from outside:
// it survives a plug-in that stops, kills or traces it, reports the call as crashed with the
// filter's signal, and leaves no child and no folder of its own behind, whatever ended it.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/emulation.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/validator/validation_report.h"

using validation_report::Report;
using namespace std::chrono_literals;

namespace {

// What validate left in the temporary folder it was given.
std::vector<std::string> LeftIn(const TempFolder &folder) {
  std::vector<std::string> out;
  for (const auto &entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().filename().string().rfind("zkt-validate-", 0) == 0) out.push_back(entry.path().string());
  return out;
}

std::vector<pid_t> PidsIn(const std::string &file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (int pid; in >> pid;) out.push_back(pid_t(pid));
  return out;
}

// No such process, or one that has ended and waits only to be reaped by whoever adopted it.
bool Gone(pid_t pid) {
  if (kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// zkthost validate ARGS started directly (not through a shell), so that a signal reaches it alone.
pid_t StartValidate(const std::vector<std::string> &args, const std::string &tmpdir, const std::string &pidFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    setenv("ZKT_FIXTURE_PIDFILE", pidFile.c_str(), 1);
    std::vector<char *> argv;
    std::string command = ZKT_HOST_COMMAND, validate = "validate";
    argv.push_back(command.data());
    argv.push_back(validate.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

TEST(Confinement, APluginThatReachesForTheValidatorCrashesWithTheFilterSignal) {
  // Unconfined, the fixture would stop or kill validate and the processes of its group.
  ZKT_SKIP_UNDER_EMULATION("seccomp filters for the programs it runs, without which a child is not confined");
  TempFolder tmp;
  const CommandOutcome r =
      runCommand("TMPDIR=" + tmp.path() + " " + ZKT_HOST_COMMAND + " validate --json " + ZKT_FIXTURE("signal_parent"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  for (const char *attack : {"call StopParentZKT", "call KillParentZKT", "call TraceParentZKT", "call KillParentGroupZKT"}) {
    ASSERT_EQ(report.checks.count(attack), 1u) << attack << "\n" << r.out;
    EXPECT_EQ(report.checks.at(attack).result, "crashed") << attack;
    EXPECT_NE(report.checks.at(attack).details.find("crashed with SIGSYS"), std::string::npos)
        << attack << ": " << report.checks.at(attack).details;
  }
  for (const char *sound : {"loads", "records", "second-load", "call FineZKT(a as integer) as integer"})
    EXPECT_EQ(report.checks.at(sound).result, "passed") << sound << ": " << report.checks.at(sound).details;
  EXPECT_EQ(LeftIn(tmp), std::vector<std::string>{});
}

// Each signal while a fuzz batch spins: the spinning child goes with validate's own end, and the
// scratch folder with it unless nothing could remove it (SIGKILL).
TEST(Confinement, StoppedFromOutsideItEndsEveryChildAndRemovesWhatItMade) {
  struct Case {
    int signal;
    bool removesItsFolder;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    TempFolder tmp;
    const std::string pidFile = tmp / "pids";
    const pid_t validate = StartValidate({"--fuzz", "60", ZKT_FIXTURE("spin_on_nonzero")}, tmp.path(), pidFile);
    ASSERT_GT(validate, 0);
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (PidsIn(pidFile).empty() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    const std::vector<pid_t> spinning = PidsIn(pidFile);
    ASSERT_FALSE(spinning.empty()) << "no fuzz batch spun within a minute";
    ASSERT_EQ(kill(validate, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(validate, &status, 0), validate);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    // A child dies with its parent; init reaps what the kernel hands it, so give it a moment.
    for (pid_t pid : spinning) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!Gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(Gone(pid)) << "process " << pid << " outlived validate";
    }
    if (c.removesItsFolder) {
      EXPECT_EQ(LeftIn(tmp), std::vector<std::string>{});
    }
  }
}
