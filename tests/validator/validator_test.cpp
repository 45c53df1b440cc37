// zkthost validate against plug-ins built to fool it: each attack fails its own check, named,
// while the checks of what the plug-in does right still pass; bad input is bad usage; the fuzzer
// finds a crash on one argument and prints a script that makes it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/support/emulation.h"
#include "tests/validator/validation_report.h"

using validation_report::Report;

namespace {

std::string Hostile(const std::string &name) { return std::string(ZKT_FIXTURE_FOLDER) + "/" + name + ".so"; }

CommandOutcome Validate(const std::string &arguments, const std::string &environment = "") {
  return runCommand(environment + std::string(ZKT_HOST_COMMAND) + " validate " + arguments);
}

}  // namespace

TEST(Validator, EachAttackFailsItsOwnCheck) {
  struct Case {
    const char *fixture;
    const char *failing;
    const char *result;
    const char *inDetails;              // a fragment the failed check's details hold, or ""
    std::vector<const char *> passing;  // checks the attack leaves alone
  };
  const Case cases[] = {
      {"exit_in_main", "loads", "crashed", "did not report", {"sole-entry-point"}},
      {"exit_in_main", "entry-point", "crashed", "did not report", {}},
      {"closing_descriptors", "loads", "crashed", "did not report", {"sole-entry-point"}},
      {"hostile_methods",
       "call ExitZKT",
       "crashed",
       "did not report",
       {"loads", "records", "second-load", "call FineZKT(a as integer) as integer"}},
      // The forged "passed" lines count for nothing once the child crashed.
      {"hostile_methods", "call ForgeZKT", "crashed", "", {}},
      {"hostile_methods", "call JunkZKT", "failed", "not a report line", {}},
      {"hostile_methods", "call ChangeZKT", "failed", "method record of ChangeZKT was changed after registration", {}},
      {"hostile_classes",
       "new CrashingZKT",
       "crashed",
       "",
       {"new HangingZKT", "new QuietZKT", "property QuietZKT.Calm"}},
      {"hostile_classes", "property HangingZKT.Forever", "crashed", "did not finish within", {}},
      {"hidden_exports_shrunk",
       "sole-entry-point",
       "failed",
       "REALPluginMainHidden",
       {"loads", "entry-point", "records", "call ZeroZKT as integer"}},
  };
  TempFolder scratch;
  const std::string pidFile = scratch / "pids";
  std::map<std::string, CommandOutcome> runs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!runs.count(c.fixture))
      runs[c.fixture] = Validate("--json " + Hostile(c.fixture), "ZKT_FIXTURE_PIDFILE=" + pidFile + " ");
    const CommandOutcome &r = runs[c.fixture];
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Report report(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    ASSERT_EQ(report.checks.count(c.failing), 1u) << c.failing << "\n" << r.out;
    const auto &failed = report.checks.at(c.failing);
    EXPECT_EQ(failed.result, c.result) << c.failing << ": " << failed.details;
    EXPECT_NE(failed.details.find(c.inDetails), std::string::npos) << c.failing << ": " << failed.details;
    for (const char *name : c.passing) {
      ASSERT_EQ(report.checks.count(name), 1u) << name << "\n" << r.out;
      EXPECT_EQ(report.checks.at(name).result, "passed") << name << ": " << report.checks.at(name).details;
    }
  }
}

// A method that leaves a process behind fails its own check, and the process, left in a session
// of its own, is gone with validate: the validator is the reaper of what its children leave.
TEST(Validator, ALingeringProcessFailsItsOwnCheckAndIsEnded) {
  ZKT_SKIP_UNDER_EMULATION("PR_SET_CHILD_SUBREAPER (it answers EINVAL)");
  TempFolder scratch;
  const std::string pidFile = scratch / "pids";
  const CommandOutcome r = Validate("--json " + Hostile("hostile_methods"), "ZKT_FIXTURE_PIDFILE=" + pidFile + " ");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  ASSERT_EQ(report.checks.count("call LingerZKT"), 1u) << r.out;
  const auto &failed = report.checks.at("call LingerZKT");
  EXPECT_EQ(failed.result, "failed") << failed.details;
  EXPECT_NE(failed.details.find("left 1 process(es) running"), std::string::npos) << failed.details;
  std::ifstream pids(pidFile);
  int pid = 0, seen = 0;
  while (pids >> pid) {
    ++seen;
    EXPECT_EQ(kill(pid_t(pid), 0), -1) << "process " << pid << " outlived validate";
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_GE(seen, 1) << "LingerZKT never ran";
}

TEST(Validator, OurPluginWithABrokenSectionTablePasses) {
  const CommandOutcome r = Validate("--json " + Hostile("zkt_plugin_broken_sections"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  for (const auto &[name, check] : report.checks) EXPECT_EQ(check.result, "passed") << name << ": " << check.details;
  EXPECT_EQ(report.checks.count("sole-entry-point"), 1u);
}

TEST(Validator, WhatIsNoPluginFileIsBadUsage) {
  TempFolder scratch;
  const std::string fifo = scratch / "fifo", big = scratch / "big.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream(big).put('x');
    std::filesystem::resize_file(big, (uintmax_t(1) << 31));  // one byte more than the limit, sparse
  }
  struct Case {
    std::string path;
    const char *inMessage;
  };
  const Case cases[] = {
      {"''", "empty"},
      {std::filesystem::temp_directory_path().string(), "a folder"},
      {"/dev/zero", "a device"},
      {fifo, "a FIFO"},
      {big, "more than a plug-in module may be"},
      {scratch / "missing.so", "cannot read"},
  };
  for (const Case &c : cases) {
    const CommandOutcome r = Validate(c.path);
    EXPECT_EQ(r.status, 2) << c.path << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << c.path << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.path;
  }
}

TEST(Validator, ThePathIsShownNormalised) {
  const std::filesystem::path module(ZKT_PLUGIN_MODULE);
  const std::string roundabout = (module.parent_path() / "tests" / ".." / module.filename()).string();
  const CommandOutcome r = Validate(roundabout);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("validating " + std::filesystem::canonical(module).string() + "\n", 0), 0u) << r.out;
  // Without --verbose only the count is printed when everything passed.
  EXPECT_NE(r.out.find(" checks passed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("passed  loads"), std::string::npos) << r.out;
}

TEST(Validator, FuzzingFindsTheCrashAndItsScriptMakesItAgain) {
  // The crash comes within the first two seconds under the sanitizers; eight leave room for a slow machine.
  const CommandOutcome r = Validate("--json --fuzz 8 --seed 7 " + Hostile("crash_on_three"));
  EXPECT_EQ(r.status, 1) << r.out;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call LengthZKT(s as string) as integer";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const auto &found = report.checks.at(name);
  EXPECT_EQ(found.result, "crashed") << found.details;
  EXPECT_EQ(report.checks.count("fuzz call TwiceZKT(a as integer) as integer"), 0u) << r.out;
  ASSERT_EQ(report.checks.count("fuzz"), 1u);
  EXPECT_NE(report.checks.at("fuzz").details.find("seed 7"), std::string::npos);

  EXPECT_NE(found.details.find("made again by this call alone in a fresh host"), std::string::npos) << found.details;
  const size_t begin = found.details.find("--- script ---\n"), end = found.details.find("--- end ---");
  ASSERT_NE(begin, std::string::npos) << found.details;
  ASSERT_NE(end, std::string::npos) << found.details;
  const std::string script = found.details.substr(begin + 15, end - begin - 15);
  EXPECT_NE(script.find("LengthZKT hex@"), std::string::npos) << script;
  TempFolder scratch;
  const std::string file = scratch / "script";
  std::ofstream(file) << script;
  const CommandOutcome again =
      runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + Hostile("crash_on_three") + " run " + file);
  // A crash: SIGSEGV, or the sanitizers' report of the null store and their exit status.
  const bool crashed = again.status == 128 + SIGSEGV || again.err.find("SEGV") != std::string::npos ||
                       again.err.find("store to null pointer") != std::string::npos;
  EXPECT_TRUE(crashed) << "status " << again.status << "\n" << again.out << again.err;
}

// Fuzzing passes only values of each parameter's type: a value the host would refuse (a negative
// UInt32, a Single that vanishes) would fail a sound plug-in. Seed 503600671 draws -7 for the
// encoding of SetEncodingOfStringZKT within its first batch.
TEST(Validator, FuzzingOurPluginDrawsOnlyValuesOfEachType) {
  const CommandOutcome r = Validate(std::string("--json --fuzz 2 --seed 503600671 --fuzz-skip DelayZKT --fuzz-skip SleepZKT ") +
                                    ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0) << r.out;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  ASSERT_EQ(report.checks.count("fuzz"), 1u) << r.out;
  EXPECT_EQ(report.checks.at("fuzz").result, "passed") << report.checks.at("fuzz").details;
}

TEST(Validator, FuzzingFindsALeakWithTheCallThatMadeIt) {
  // WaitZKT is left out: each random call of it waits for the child's time limit.
  const CommandOutcome r = Validate(std::string("--json --fuzz 2 --seed 3 --fuzz-skip WaitZKT ") + ZKT_FIXTURE("misbehaving_methods"));
  EXPECT_EQ(r.status, 1) << r.out;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call BuildZKT";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const auto &found = report.checks.at(name);
  EXPECT_EQ(found.result, "failed") << found.details;
  EXPECT_NE(found.details.find("the reference ledger does not balance"), std::string::npos) << found.details;
  EXPECT_NE(found.details.find("--- script ---\n# seed 3, batch "), std::string::npos) << found.details;
  EXPECT_NE(found.details.find("\nBuildZKT\n--- end ---"), std::string::npos) << found.details;
  EXPECT_NE(found.details.find("made again by this call alone in a fresh host"), std::string::npos) << found.details;
  EXPECT_EQ(report.checks.count("fuzz call FineZKT(a as integer) as integer"), 0u) << r.out;
}
