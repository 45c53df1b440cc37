// zkthost validate reads what each call returned or was given, and the scripts it prints make
// their failures again: with the earlier calls of a batch a failure needs, shortened; with the
// scratch file a call names; with numbers written as zkthost reads them whatever the locale.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/validator/validation_report.h"

using validation_report::Check;
using validation_report::Report;

namespace {

// The JSON report of a validate run with `arguments`; the scratch folders it makes go under
// `temporary`, removed with it whatever the test does.
Report ValidateReport(const std::string &arguments, const TempFolder &temporary, CommandOutcome *outcome,
                      const std::string &environment = "") {
  *outcome = runCommand("TMPDIR=" + temporary.path() + " " + environment + ZKT_HOST_COMMAND +
                        " validate --json " + arguments);
  return Report(outcome->out);
}

// The lines between the marks of a check's script.
std::string ScriptOf(const std::string &details) {
  const size_t begin = details.find("--- script ---\n"), end = details.find("--- end ---");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  return details.substr(begin + 15, end - begin - 15);
}

std::vector<std::string> CallLinesOf(const std::string &script) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = script.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at && script[at] != '#') out.push_back(script.substr(at, nl - at));
  return out;
}

CommandOutcome Replay(const std::string &fixture, const std::string &script, const TempFolder &folder,
                      const std::string &environment = "") {
  const std::string file = folder / "replayed";
  std::ofstream(file) << script;
  return runCommand(environment + ZKT_HOST_COMMAND + " --plugin " + ZKT_FIXTURE_FOLDER + "/" + fixture + ".so run " +
                    file);
}

// A crash: SIGSEGV, or the sanitizers' report of the null store and their exit status.
bool Crashed(const CommandOutcome &r) {
  return r.status == 128 + SIGSEGV || r.err.find("SEGV") != std::string::npos ||
         r.err.find("store to null pointer") != std::string::npos;
}

}  // namespace

// The host's own copy of each record against what the plug-in left in it: a result whose size or
// length word lies, and a block given to the call whose size word it raised, each fail with the fault.
// Seed 1 makes each of the four methods the first call of one of the first four batches.
TEST(Reproduction, ResultsAndArgumentsWhoseWordsLieFailTheChecksAndFuzzing) {
  TempFolder temporary;
  CommandOutcome r;
  const Report report = ValidateReport(std::string("--fuzz 4 --seed 1 ") + ZKT_FIXTURE("lying_results"), temporary, &r);
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(report.ok()) << r.out;
  struct Case {
    const char *check, *fault;
  };
  const Case cases[] = {
      {"call LyingBlockZKT() as memoryblock", "memory block record changed: size 4 became 2147483647"},
      {"call LyingStringZKT() as string", "string record changed: length 4 became 2147483647"},
      {"fuzz call LyingBlockZKT() as memoryblock", "memory block record changed: size 4 became 2147483647"},
      {"fuzz call LyingStringZKT() as string", "string record changed: length 4 became 2147483647"},
      {"fuzz call RaiseGivenZKT(b as memoryblock)", " became 2147483647"},
      // Kept alive by the plug-in, the block is found by the check after the call, not by its release.
      {"fuzz call KeepGivenZKT(b as memoryblock)", " became 2147483647"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(report.checks.count(c.check), 1u) << c.check << "\n" << r.out;
    const Check &found = report.checks.at(c.check);
    EXPECT_EQ(found.result, "failed") << c.check << ": " << found.details;
    EXPECT_NE(found.details.find(c.fault), std::string::npos) << c.check << ": " << found.details;
  }
  // Given nil, the method changes nothing.
  ASSERT_EQ(report.checks.count("call RaiseGivenZKT(b as memoryblock)"), 1u);
  EXPECT_EQ(report.checks.at("call RaiseGivenZKT(b as memoryblock)").result, "passed");
}

// CountZKT crashes on its third call: no call alone makes it, the calls of its batch do, and the
// script keeps only the three calls of CountZKT.
TEST(Reproduction, AFailureThatNeedsEarlierCallsIsPrintedWithTheFewestThatMakeIt) {
  TempFolder temporary;
  CommandOutcome r;
  const Report report =
      ValidateReport(std::string("--fuzz 4 --seed 5 ") + ZKT_FIXTURE("crash_on_third_call"), temporary, &r);
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call CountZKT(a as integer) as integer";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const Check &found = report.checks.at(name);
  EXPECT_EQ(found.result, "crashed") << found.details;
  EXPECT_NE(found.details.find("the fewest that replaying found"), std::string::npos) << found.details;
  const std::string script = ScriptOf(found.details);
  const std::vector<std::string> lines = CallLinesOf(script);
  ASSERT_EQ(lines.size(), 3u) << found.details;
  for (const std::string &line : lines) EXPECT_EQ(line.rfind("CountZKT ", 0), 0u) << script;

  EXPECT_TRUE(Crashed(Replay("crash_on_third_call", script, temporary))) << script;
  // Each line is needed: without the first, the script ends well.
  const CommandOutcome shorter = Replay("crash_on_third_call", lines[1] + "\n" + lines[2] + "\n", temporary);
  EXPECT_EQ(shorter.status, 0) << shorter.out << shorter.err;
}

// A call given the scratch file fails only where the file is: the report gives the shell line
// that makes it, since the folder is gone when validate ends.
TEST(Reproduction, AScriptThatNamesTheScratchFileComesWithTheLineThatMakesIt) {
  TempFolder temporary;
  CommandOutcome r;
  const Report report = ValidateReport(std::string("--fuzz 4 --seed 5 ") + ZKT_FIXTURE("picky_item"), temporary, &r);
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call PickyItemZKT(f as folderitem, n as integer)";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const Check &found = report.checks.at(name);
  EXPECT_EQ(found.result, "crashed") << found.details;
  const std::string script = ScriptOf(found.details);
  ASSERT_EQ(CallLinesOf(script).size(), 1u) << found.details;
  const std::string before = "with the shell line\n";
  const size_t at = found.details.find(before);
  ASSERT_NE(at, std::string::npos) << found.details;
  const size_t end = found.details.find('\n', at + before.size());
  const std::string shellLine = found.details.substr(at + before.size(), end - at - before.size());
  EXPECT_EQ(shellLine.rfind("mkdir -p ", 0), 0u) << shellLine;
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "validate left its scratch folder";

  // Without the file the call does nothing; with it, it crashes as it did.
  const CommandOutcome alone = Replay("picky_item", script, temporary);
  EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
  const CommandOutcome made = runCommand(shellLine);
  ASSERT_EQ(made.status, 0) << shellLine << "\n" << made.err;
  EXPECT_TRUE(Crashed(Replay("picky_item", script, temporary))) << script;
}

// The plug-in puts the process in a locale whose decimal point is a comma; the number the
// fuzzer found is written with a point, and the script, replayed there too, crashes again.
TEST(Reproduction, NumbersInScriptsAreWrittenWhateverTheLocale) {
  const std::string locales = std::string("LOCPATH=") + ZKT_TEST_LOCALES + " ";
  const CommandOutcome german =
      runCommand(locales + ZKT_HOST_COMMAND + " --plugin " + ZKT_FIXTURE("changing_locale") + " call GermanLocaleZKT");
  ASSERT_EQ(german.out, "true\n") << "the comma locale did not take: " << german.err;

  TempFolder temporary;
  CommandOutcome r;
  const Report report =
      ValidateReport(std::string("--fuzz 4 --seed 5 ") + ZKT_FIXTURE("changing_locale"), temporary, &r, locales);
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call CrashOnFractionZKT(d as double)";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const std::string script = ScriptOf(report.checks.at(name).details);
  const std::vector<std::string> lines = CallLinesOf(script);
  ASSERT_EQ(lines.size(), 1u) << script;
  EXPECT_EQ(lines[0].rfind("CrashOnFractionZKT ", 0), 0u) << script;
  const std::string number = lines[0].substr(19);
  EXPECT_NE(number.find('.'), std::string::npos) << number;
  EXPECT_EQ(number.find(','), std::string::npos) << number;
  EXPECT_TRUE(Crashed(Replay("changing_locale", script, temporary, locales))) << script;
}
