// The child protocol of the validator: a child's report counts only when it finished with the
// token made for it, exited 0 and wrote nothing else; every other ending fails each expected check.
#include "validator/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/emulation.h"

using namespace zkthost;
using namespace std::chrono_literals;

namespace {

// The tests expect one result for each of these, in this order, whatever order the child reports
// them in.
const std::vector<ExpectedCheck> kExpected = {{"first", "the first check"}, {"second", "the second check"}};

// Puts bytes on the report's descriptor without going through ChildReport, so a case can send a
// line that was never built by its methods.
void WriteRaw(const char *text) {
  // The report's descriptor is the only one above 2 that the child keeps.
  for (int fd = 3; fd < 64; ++fd) {
    // On a number that is not open, write fails with EBADF; that is expected here, so the result
    // is dropped.
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
  }
}

}  // namespace

TEST(ChildProcess, AFinishedReportCountsCheckByCheck) {
  const ChildRun run = RunChecksInChild(
      kExpected,
      [](ChildReport &r) {
        // Tabs separate the fields of a report line and a newline ends it, so these details come
        // back whole only if they are escaped on the way. Sending "second" before "first" shows
        // that the order of sending does not matter.
        r.check("second", Result::Warning, "two\nlines\twith a tab and a \\");
        r.value("note", "kept");
        r.check("first", Result::Passed);
      },
      5s);
  ASSERT_TRUE(run.trusted) << run.ending;
  // ASSERT stops the test here, because the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(run.checks.size(), 2u);
  EXPECT_EQ(run.checks[0].name, "first");
  EXPECT_EQ(run.checks[0].result, Result::Passed);
  EXPECT_EQ(run.checks[0].description, "the first check");
  EXPECT_EQ(run.checks[1].result, Result::Warning);
  EXPECT_EQ(run.checks[1].details, "two\nlines\twith a tab and a \\");
  EXPECT_EQ(run.lastValue("note"), "kept");
}

TEST(ChildProcess, EveryOtherEndingFailsEachExpectedCheck) {
  struct Case {
    const char *what;
    std::function<void(ChildReport &)> work;
    Result result;
    const char *inDetails;
  };
  const Case cases[] = {
      {"exit 0 before finishing",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         std::exit(0);
       },
       Result::Crashed, "did not report: the plug-in exited"},
      {"_exit 3",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         _exit(3);
       },
       Result::Crashed, "exited with status 3"},
      {"a signal",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         r.check("second", Result::Passed);
         raise(SIGKILL);
       },
       Result::Crashed, "crashed with SIGKILL"},
      {"a hang",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         for (;;) pause();
       },
       Result::Crashed, "did not finish within"},
      {"the pipe closed",
       [](ChildReport &) {
         for (int fd = 3; fd < 1024; ++fd) close(fd);
       },
       Result::Crashed, "did not report"},
      {"a forged completion",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         r.check("second", Result::Passed);
         WriteRaw("value\tdone\t0123\n");
       },
       Result::Failed, "not a report line: \"value\\tdone\\t0123\""},
      {"junk bytes",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         WriteRaw("\xff\xfe\x01junk\n");
         r.check("second", Result::Passed);
       },
       Result::Failed, "not a report line: \"\\xff\\xfe\\u0001junk\""},
      {"a check not asked for", [](ChildReport &r) { r.check("third", Result::Passed); }, Result::Failed,
       "not a report line: \"check\\tthird\\tpassed\\t\\t"},
      {"a check twice",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         r.check("first", Result::Failed);
       },
       Result::Failed, "not a report line"},
      {"a result a child may not give", [](ChildReport &r) { r.check("first", Result::Crashed); }, Result::Failed,
       "not a report line"},
      {"a crash at exit, after the completion line",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         r.check("second", Result::Passed);
         std::atexit([] { raise(SIGSEGV); });
       },
       // SIGSEGV, or SIGABRT once the sanitizers have reported it.
       Result::Crashed, " after it reported, as it ended"},
      {"a failing status at exit, after the completion line",
       [](ChildReport &r) {
         r.check("first", Result::Passed);
         r.check("second", Result::Passed);
         std::atexit([] { _exit(4); });
       },
       Result::Crashed, "exited with status 4 after it reported, as it ended"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun run = RunChecksInChild(kExpected, c.work, 1s);
    EXPECT_FALSE(run.trusted);
    ASSERT_EQ(run.checks.size(), 2u);
    for (const CheckResult &check : run.checks) {
      EXPECT_EQ(check.result, c.result) << check.name << ": " << check.details;
      EXPECT_NE(check.details.find(c.inDetails), std::string::npos) << check.details;
    }
  }
}

// This process is the parent: were the child able to reach it, the test would stop or die here.
TEST(ChildProcess, AChildThatReachesForItsParentEndsWithTheFilterSignal) {
  // Unconfined, the attacks below would stop or kill this process and, as root, every other.
  ZKT_SKIP_UNDER_EMULATION("seccomp filters for the programs it runs, without which a child is not confined");
  struct Case {
    const char *what;
    std::function<void()> attack;
  };
  const Case cases[] = {
      {"stop", [] { kill(getppid(), SIGSTOP); }},
      {"kill", [] { kill(getppid(), SIGKILL); }},
      {"kill every process", [] { kill(-1, SIGKILL); }},
      {"a thread of the parent", [] { syscall(SYS_tgkill, getppid(), getppid(), SIGKILL); }},
      {"join the parent's group", [] { setpgid(0, getpgid(getppid())); }},
      {"trace", [] { ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun run = RunChecksInChild(
        kExpected,
        [&](ChildReport &r) {
          c.attack();
          r.check("first", Result::Passed);
          r.check("second", Result::Passed);
        },
        5s);
    EXPECT_FALSE(run.trusted);
    for (const CheckResult &check : run.checks) {
      EXPECT_EQ(check.result, Result::Crashed) << check.details;
      EXPECT_NE(check.details.find("crashed with SIGSYS"), std::string::npos) << check.details;
    }
  }
}

// What the child may still do to itself: signal itself and its own group, raise, and abort.
TEST(ChildProcess, AChildMaySignalItself) {
  const ChildRun run = RunChecksInChild(
      kExpected,
      [](ChildReport &r) {
        signal(SIGUSR1, SIG_IGN);
        const bool ok = kill(getpid(), SIGUSR1) == 0 && kill(0, SIGUSR1) == 0 && kill(-getpid(), SIGUSR1) == 0 &&
                        raise(SIGUSR1) == 0 && setpgid(0, 0) == 0;
        r.check("first", Result::Passed);
        if (!ok) _exit(3);  // "exited with status 3" instead of the abort below
        abort();
      },
      5s);
  ASSERT_EQ(run.checks.size(), 2u);
  EXPECT_NE(run.checks[0].details.find("crashed with SIGABRT"), std::string::npos) << run.checks[0].details;
}

// A child that writes far more than is kept neither blocks nor fills the disk: the tail holds its
// last words.
TEST(ChildProcess, WhatAChildWritesIsKeptToItsTail) {
  const ChildRun run = RunChecksInChild(
      kExpected,
      [](ChildReport &) {
        const std::string line(1023, 'x');
        for (int i = 0; i < 64 * 1024; ++i) std::printf("%s\n", line.c_str());
        std::printf("the last line\n");
        std::fflush(stdout);
        _exit(1);
      },
      20s);
  ASSERT_EQ(run.checks.size(), 2u);
  const std::string &details = run.checks[0].details;
  EXPECT_NE(details.find("exited with status 1"), std::string::npos) << details.substr(0, 200);
  EXPECT_NE(details.find("the last line"), std::string::npos);
  EXPECT_LT(details.size(), kLogKept);
}

// A process the child leaves behind fails every expected check, the validator being the reaper
// of what its children leave.
TEST(ChildProcess, AProcessLeftBehindFailsEachExpectedCheck) {
  ZKT_SKIP_UNDER_EMULATION("PR_SET_CHILD_SUBREAPER (it answers EINVAL)");
  const ChildRun run = RunChecksInChild(
      kExpected,
      [](ChildReport &r) {
        r.check("first", Result::Passed);
        r.check("second", Result::Passed);
        if (fork() == 0) {
          setsid();
          for (;;) pause();
        }
      },
      1s);
  EXPECT_FALSE(run.trusted);
  ASSERT_EQ(run.checks.size(), 2u);
  for (const CheckResult &check : run.checks) {
    EXPECT_EQ(check.result, Result::Failed) << check.name << ": " << check.details;
    EXPECT_NE(check.details.find("left 1 process(es) running"), std::string::npos) << check.details;
  }
}

TEST(ChildProcess, ACheckNotReportedByAFinishedChildFails) {
  // Leaving a check out does not spoil the report: the run stays trusted, "first" keeps its pass
  // and only "second" fails.
  const ChildRun run = RunChecksInChild(
      kExpected, [](ChildReport &r) { r.check("first", Result::Passed); }, 5s);
  EXPECT_TRUE(run.trusted);
  ASSERT_EQ(run.checks.size(), 2u);
  EXPECT_EQ(run.checks[0].result, Result::Passed);
  EXPECT_EQ(run.checks[1].result, Result::Failed);
  EXPECT_EQ(run.checks[1].details, "the check was not reported");
}

TEST(ChildProcess, TheLogTailJoinsTheDetailsOfACrash) {
  const ChildRun run = RunChecksInChild(
      kExpected,
      [](ChildReport &) {
        std::fprintf(stderr, "about to fail\n");
        std::fflush(stderr);
        _exit(1);
      },
      5s);
  ASSERT_EQ(run.checks.size(), 2u);
  // The last output follows its heading (after the child's own note, where one was written, that
  // it could not be confined).
  const std::string &details = run.checks[0].details;
  const size_t heading = details.find("its last output:\n");
  ASSERT_NE(heading, std::string::npos) << details;
  EXPECT_NE(details.find("about to fail", heading), std::string::npos) << details;
}
