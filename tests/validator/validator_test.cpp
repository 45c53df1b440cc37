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
      // Its destructor crashes as each child ends, after the child reported.
      {"crash_at_exit", "loads", "crashed", "after it reported, as it ended", {"sole-entry-point"}},
      {"crash_at_exit", "records", "crashed", "after it reported", {}},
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

// A method that gives back every reference to its own module, the host's included, would unmap
// the code it runs. The host loads a plug-in so that it stays mapped until the process ends,
// and holds no handle of the validator's besides: the call is sound, in a child as anywhere.
TEST(Validator, AModuleThatGivesBackItsLastReferenceStaysMapped) {
  const CommandOutcome r = Validate("--json " + Hostile("unloads_itself"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  for (const char *name : {"call UnloadSelfZKT", "call FineZKT(a as integer) as integer"}) {
    ASSERT_EQ(report.checks.count(name), 1u) << name << "\n" << r.out;
    EXPECT_EQ(report.checks.at(name).result, "passed") << name << ": " << report.checks.at(name).details;
  }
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
      {"''", "no plug-in path"},
      {std::filesystem::temp_directory_path().string(), "is not a regular file (a folder)"},
      {"/dev/zero", "is not a regular file (a device)"},
      {fifo, "is not a regular file (a FIFO)"},
      {big, "is 2147483648 bytes, more than a plug-in may be (2147483647)"},
      {scratch / "missing.so", "cannot read"},
  };
  for (const Case &c : cases) {
    const CommandOutcome r = Validate(c.path);
    EXPECT_EQ(r.status, 2) << c.path << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << c.path << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.path;
    // The loader's own words, as every command gets them (an empty --plugin names the working folder).
    if (c.path == "''") continue;
    const CommandOutcome describe = runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + c.path + " describe");
    EXPECT_NE(describe.status, 0) << c.path;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), describe.err.substr(0, describe.err.find('\n'))) << c.path;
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

// The profile beside a plug-in: read and named when there, its rules obeyed, its faults its own
// failed check. The plug-in crashes when LengthZKT gets a string of three bytes.
TEST(Validator, AValidationProfileBesideThePluginIsReadAndObeyed) {
  struct Case {
    const char *what;
    const char *profile;
    int status;
    const char *profileResult;
    const char *inProfileDetails;
  };
  const Case cases[] = {
      {"left out", "# ours\nskip LengthZKT crashes on three bytes, a known fault\n", 0, "passed",
       "skip LengthZKT: crashes on three bytes, a known fault"},
      {"zero only", "zero LengthZKT nil is all it can take\n", 0, "passed", "zero LengthZKT: nil is all it can take"},
      {"no reason", "skip LengthZKT\n", 1, "failed", "line 1: skip LengthZKT gives no reason"},
      {"not a rule", "\n\nbound LengthZKT 2 short strings\n", 1, "failed", "line 3: \"bound\" is not a rule"},
      {"unknown method", "skip LongZKT a typo\n", 1, "failed", "line 1: LongZKT is not a registered method"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    const std::string plugin = scratch / "plugin.so";
    std::filesystem::copy_file(Hostile("crash_on_three"), plugin);
    std::ofstream(plugin + ".validation") << c.profile;
    const CommandOutcome r = Validate("--json --fuzz 3 --seed 7 " + plugin);
    EXPECT_EQ(r.status, c.status) << r.out;
    const Report report(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    ASSERT_EQ(report.checks.count("profile"), 1u) << r.out;
    const auto &profile = report.checks.at("profile");
    EXPECT_EQ(profile.result, c.profileResult) << profile.details;
    EXPECT_NE(profile.details.find(plugin + ".validation"), std::string::npos) << profile.details;
    EXPECT_NE(profile.details.find(c.inProfileDetails), std::string::npos) << profile.details;
    if (c.status == 0) {
      EXPECT_EQ(report.checks.count("fuzz call LengthZKT(s as string) as integer"), 0u) << r.out;
      EXPECT_EQ(report.checks.at("fuzz").result, "passed") << report.checks.at("fuzz").details;
    }
  }
  // Without a profile there is no such check, and the fuzzer finds the crash.
  TempFolder scratch;
  const std::string plugin = scratch / "plugin.so";
  std::filesystem::copy_file(Hostile("crash_on_three"), plugin);
  const CommandOutcome r = Validate("--json --fuzz 8 --seed 7 " + plugin);
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(report.checks.count("profile"), 0u);
  EXPECT_EQ(report.checks.count("fuzz call LengthZKT(s as string) as integer"), 1u) << r.out;
}

// Ours ships its profile beside itself, so fuzzing it needs no other option.
TEST(Validator, FuzzingOurPluginPassesWithItsOwnProfile) {
  const CommandOutcome r = Validate(std::string("--fuzz 3 ") + ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::string("\nwith the validation profile ") + ZKT_PLUGIN_MODULE + ".validation\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" checks passed\n"), std::string::npos) << r.out;
}

TEST(Validator, TwoThousandGlobalMethodsAreEachCalled) {
  const CommandOutcome r = Validate("--json " + Hostile("wide_surface"));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  const Report report(r.out);
  ASSERT_TRUE(report.ok());
  size_t calls = 0;
  for (const auto &[name, check] : report.checks)
    if (name.rfind("call Echo", 0) == 0) {
      ++calls;
      EXPECT_EQ(check.result, "passed") << name << ": " << check.details;
    }
  EXPECT_EQ(calls, 2000u);
  EXPECT_EQ(report.checks.count("call Echo1999ZKT(a as integer) as integer"), 1u);
}

// The whole run's bound: what it did not reach fails the check "timeout", named.
TEST(Validator, TheWholeRunIsBoundedAndWhatItDidNotReachIsNamed) {
  const CommandOutcome r = Validate("--json --timeout 0.3 " + Hostile("wide_surface"));
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000);
  const Report report(r.out);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report.checks.count("timeout"), 1u) << r.out.substr(0, 2000);
  const auto &timeout = report.checks.at("timeout");
  EXPECT_EQ(timeout.result, "failed");
  EXPECT_NE(timeout.details.find(" check(s) not reached within 0.3 s:"), std::string::npos) << timeout.details;
  EXPECT_NE(timeout.details.find("more)"), std::string::npos) << timeout.details;
  EXPECT_EQ(report.checks.count("call Echo1999ZKT(a as integer) as integer"), 0u);
  EXPECT_EQ(report.order.back(), "timeout");
}

// The JUnit report, read back with libxml2's xmllint: one test case per check, a failure and a
// crash with their details, a fuzz failure with its script, all of it well formed whatever bytes
// the plug-in wrote.
TEST(Validator, TheJUnitReportHoldsEveryCheck) {
  TempFolder scratch;
  const std::string xml = scratch / "report.xml";
  const CommandOutcome r = Validate("--json --junit " + xml + " " + Hostile("hostile_methods"));
  EXPECT_EQ(r.status, 1) << r.out;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  auto query = [&](const std::string &xpath) {
    CommandOutcome q = runCommand("xmllint --xpath '" + xpath + "' " + xml);
    EXPECT_EQ(q.status, 0) << xpath << ": " << q.err;
    if (!q.out.empty() && q.out.back() == '\n') q.out.pop_back();
    return q.out;
  };
  EXPECT_EQ(runCommand("xmllint --noout " + xml).status, 0);
  EXPECT_EQ(query("count(//testcase)"), std::to_string(report.checks.size()));
  size_t failed = 0, crashed = 0;
  for (const auto &[name, check] : report.checks) {
    failed += check.result == "failed";
    crashed += check.result == "crashed";
  }
  EXPECT_EQ(query("count(//testcase/failure)"), std::to_string(failed));
  EXPECT_EQ(query("count(//testcase/error)"), std::to_string(crashed));
  EXPECT_EQ(query("string(/testsuites/testsuite/@failures)"), std::to_string(failed));
  EXPECT_NE(query("string(//testcase[@name=\"call JunkZKT\"]/failure)").find("not a report line"), std::string::npos);
  EXPECT_NE(query("string(//testcase[@name=\"call ExitZKT\"]/error/@message)").find("did not report"),
            std::string::npos);
  EXPECT_EQ(query("string(//testcase[@name=\"loads\"]/@classname)"), "validate.loads");
  EXPECT_NE(query("string(//testcase[@name=\"loads\"]/@time)"), "");

  const std::string fuzzed = scratch / "fuzz.xml";
  Validate("--fuzz 8 --seed 7 --junit " + fuzzed + " " + Hostile("crash_on_three"));
  const CommandOutcome script = runCommand(
      "xmllint --xpath 'string(//testcase[@name=\"fuzz call LengthZKT(s as string) as integer\"]/error)' " + fuzzed);
  EXPECT_NE(script.out.find("--- script ---\n"), std::string::npos) << script.out << script.err;
  EXPECT_NE(script.out.find("LengthZKT hex@"), std::string::npos) << script.out;
}
