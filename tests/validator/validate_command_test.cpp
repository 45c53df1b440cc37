// zkthost validate: our own plug-in passes every check; plug-ins built with one fault each fail
// the check for that fault, and the checks for what they do right still pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/validator/validation_report.h"

using validation_report::Check;
using validation_report::Report;

namespace {

// The arguments are joined to the command line as they stand, so a caller puts a space between its
// options and the path, and one string may hold several arguments: "a.so b.so" reaches validate as
// two paths.
CommandOutcome Validate(const std::string &arguments) {
  return runCommand(std::string(ZKT_HOST_COMMAND) + " validate " + arguments);
}

// Builds the path at run time, because the tables below carry bare fixture names:
// "duplicate_method" becomes duplicate_method.so in the fixture folder.
std::string Fixture(const std::string &name) { return std::string(ZKT_FIXTURE_FOLDER) + "/" + name + ".so"; }

}  // namespace

TEST(Validate, OurPluginPassesEveryCheck) {
  const CommandOutcome r = Validate(std::string("--json ") + ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0) << r.out;
  const Report report(r.out);
  // Fatal, unlike the status check before it: the expectations below would say nothing useful
  // about a report that could not be read.
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(report.plugin, ZKT_PLUGIN_MODULE);
  // This loop alone would also pass on a report with no checks at all; the list of names below is
  // what proves that the checks ran.
  for (const auto &[name, check] : report.checks) {
    EXPECT_EQ(check.result, "passed") << name << ": " << check.details;
    EXPECT_FALSE(check.description.empty()) << name;
  }
  // The names must match to the letter. A "call" check is named by the method's whole declaration,
  // defaults and return type included, so changing a declaration in the plug-in means changing it
  // here too.
  const char *expected[] = {"loads",
                            "entry-point",
                            "sole-entry-point",
                            "version-first",
                            "records",
                            "instance-sizes",
                            "no-services",
                            "withhold RegisterPluginVersion",
                            "withhold PluginRegisterClass",
                            "withhold PluginRegisterMethod",
                            "withhold REALGetStringEncoding",
                            "second-load",
                            "call GetHash32ZKT(s as string) as UInt32",
                            // Both forms of one name, each called once.
                            "call DelayZKT(time as double)",
                            "call DelayZKT(time as double, mode as integer)",
                            "call BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()"};
  for (const char *name : expected) EXPECT_EQ(report.checks.count(name), 1u) << name;
  // Fatal because front() on an empty sequence is undefined.
  ASSERT_FALSE(report.order.empty());
  EXPECT_EQ(report.order.front(), "loads");
  // The checks are looked up by name, so two of the same name would share one entry while the
  // order listed both, and the sizes would differ.
  EXPECT_EQ(report.order.size(), report.checks.size()) << "check names are unique";
}

TEST(Validate, VerboseTextReportEndsWithTheCounts) {
  const CommandOutcome r = Validate(std::string("--verbose ") + ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0);
  // Comparing the position with 0 pins the text to the very start of the output: the plug-in's
  // path, then its profile, which is the same path with .validation added, then "loads" as the
  // first check.
  EXPECT_EQ(r.out.find(std::string("validating ") + ZKT_PLUGIN_MODULE + "\nwith the validation profile " +
                       ZKT_PLUGIN_MODULE + ".validation\npassed  loads: "),
            0u)
      << r.out;
  // The search starts one character before the final newline, so it finds the newline that ends
  // the line before. In "ab\ncd\n", of 6 characters, it starts at 4, finds 2, and the closing line
  // is "cd\n". On empty output the subtraction wraps round, nothing is found, and the assertion
  // below stops the test.
  const size_t last = r.out.rfind('\n', r.out.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string closing = r.out.substr(last + 1);
  EXPECT_NE(closing.find(" checks: "), std::string::npos) << closing;
  // The number of passed checks is left open, so a new check does not break this test; the other
  // four counts must be zero.
  EXPECT_NE(closing.find(" passed, 0 failed, 0 crashed, 0 warnings, 0 skipped\n"), std::string::npos) << closing;
}

TEST(Validate, EachBrokenPluginFailsTheCheckForItsFault) {
  // A crash ends the child by a signal, or under the sanitizers by their exit status: either way
  // the child did not finish, and its checks are crashed.
  struct Case {
    const char *fixture;
    // The check's full name as the report gives it, since it is used as the lookup key.
    const char *failing;
    const char *result;
    // Each fragment must be found, in whatever order; an empty list leaves only the result to be
    // compared.
    std::vector<const char *> inDetails;  // fragments the failed check's details hold
    std::vector<const char *> passing;    // checks the fault leaves alone
  };
  // One row for each failing check, so a fixture with several faults has several rows, and its
  // sound checks need listing in only one of them.
  const Case cases[] = {
      {"missing_entry_point", "entry-point", "failed", {"does not export REALPluginMain"}, {"loads"}},
      {"extra_entry_point", "sole-entry-point", "failed", {"REALPluginMainOld"}, {"loads", "entry-point", "records"}},
      {"duplicate_method",
       "records",
       "failed",
       {"a second method twiceZKT with the same parameter types"},
       {"entry-point", "version-first", "call OnceZKT(a as integer, b as integer) as integer"}},
      // The host's registry refuses both classes, the one whose field lies outside and the one
      // whose field is misaligned, and the validator reports the registry's reasons.
      {"field_outside_instance",
       "records",
       "failed",
       {"class OutsideZKT refused: property Beyond: the field at 16 (4 bytes) lies outside the instance data",
        "class MisalignedZKT refused: property Count: the field at 2 is not aligned to 4 bytes"},
       {"entry-point", "instance-sizes"}},
      {"duplicate_names",
       "records",
       "failed",
       {"class TwicePropertyZKT refused: a second property count of that name",
        "class TwiceMethodZKT refused: a second method PICK with the same parameter types",
        "class TwiceSharedZKT refused: shared: a second method seven with the same parameter types",
        "extension refused: a second method echozkt with the same parameter types"},
       {"entry-point", "version-first", "instance-sizes"}},
      // The host takes what lies outside the module; the validator, which knows the module's
      // layout, does not.
      {"outside_module",
       "records",
       "failed",
       {"\"AbsZKT(a as integer) as integer\": a function outside the module",
        "class record 1 \"HeapTableZKT\": a table of 1 property records that does not lie inside the module"},
       {"entry-point", "version-first", "instance-sizes", "call TwiceZKT(a as integer) as integer"}},
      {"negative_instance_size",
       "records",
       "failed",
       {"class NegativeZKT refused: negative instance size"},
       {"entry-point", "version-first"}},
      {"unparsable_declaration",
       "records",
       "failed",
       {"malformed declaration \"BrokenZKT(a as ) as integer\"",
        "malformed declaration \"DefaultZKT(a as integer = \"one\") as integer\""},
       {"entry-point", "version-first", "call SoundZKT as integer"}},
      {"crash_without_service",
       "withhold PluginRegisterMethod",
       "crashed",
       {},
       {"entry-point", "records", "withhold PluginRegisterClass", "withhold RegisterPluginVersion"}},
      {"crash_without_service", "no-services", "crashed", {}, {}},
      {"careless_registration", "version-first", "failed", {"registered before the record version"}, {"records"}},
      {"careless_registration", "instance-sizes", "failed", {"CarelessZKT 20"}, {}},
      {"misbehaving_methods", "call FirstByteZKT(s as string) as integer", "crashed", {},
       {"records", "call FineZKT(a as integer) as integer"}},
      {"misbehaving_methods", "call WaitZKT(seconds as integer)", "crashed", {"did not finish within"}, {}},
      {"misbehaving_methods", "call BuildZKT", "failed", {"the reference ledger does not balance", "kept"}, {}},
  };
  // Outcomes are kept by fixture, so the 15 rows need only 11 runs. This matters most for
  // misbehaving_methods, whose WaitZKT holds a run until its time limit.
  std::map<std::string, CommandOutcome> runs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    // The lookup uses count() because operator[] would insert an empty outcome, which would then
    // pass for a finished run.
    if (!runs.count(c.fixture)) runs[c.fixture] = Validate("--json " + Fixture(c.fixture));
    const CommandOutcome &r = runs[c.fixture];
    // A crashed check gives the same exit status as a failed one; only the report tells them
    // apart.
    EXPECT_EQ(r.status, 1) << r.out;
    const Report report(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    // Guards the at() below, which throws on an absent name. A failed assertion returns from the
    // whole test, so later rows are not tried.
    ASSERT_EQ(report.checks.count(c.failing), 1u) << c.failing << "\n" << r.out;
    const Check &failed = report.checks.at(c.failing);
    EXPECT_EQ(failed.result, c.result) << c.failing << ": " << failed.details;
    for (const char *fragment : c.inDetails)
      EXPECT_NE(failed.details.find(fragment), std::string::npos) << c.failing << ": " << failed.details;
    for (const char *name : c.passing) {
      // A check that should pass must also be present: one that vanished from the report is an
      // error, not a pass.
      ASSERT_EQ(report.checks.count(name), 1u) << name;
      EXPECT_EQ(report.checks.at(name).result, "passed") << name << ": " << report.checks.at(name).details;
    }
  }
}

TEST(Validate, AModuleThatDoesNotLoadSkipsWhatNeedsIt) {
  TempFolder scratch;
  const std::filesystem::path notAModule = scratch / "not-a-module.so";
  // The stream is a temporary, destroyed at the end of this statement, so the text is written and
  // the file closed before validate opens it.
  std::ofstream(notAModule) << "text, not a module";
  const CommandOutcome r = Validate("--json " + notAModule.string());
  EXPECT_EQ(r.status, 1);
  // Not const, because operator[] is used on the checks below. It adds a blank entry for a name
  // the report lacks, so a missing check shows as a wrong result and the test goes on.
  Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(report.checks["loads"].result, "failed");
  // Failed, not skipped: this check examines the file itself and does not need the module loaded,
  // as the "not an ELF file" detail shows.
  EXPECT_EQ(report.checks["sole-entry-point"].result, "failed");
  EXPECT_NE(report.checks["sole-entry-point"].details.find("not an ELF file"), std::string::npos);
  for (const char *name : {"entry-point", "version-first", "records", "no-services", "second-load"})
    EXPECT_EQ(report.checks[name].result, "skipped") << name;
}

TEST(Validate, SecondLoadThatRegistersOtherwiseFails) {
  TempFolder scratch;
  // Only the path is made here, not the file. The scratch folder is new for each run, so the
  // fixture finds nothing there from an earlier one.
  const std::string mark = scratch / "mark";
  // Run directly because Validate here takes no environment. The assignment before the command
  // holds for that one command and what it starts.
  const CommandOutcome r = runCommand("ZKT_FIXTURE_MARK=" + mark + " " + ZKT_HOST_COMMAND + " validate --json " +
                        Fixture("changing_records"));
  EXPECT_EQ(r.status, 1);
  Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  // The records pass on their own, so the failure below comes from the difference between the two
  // loads, and its details must name SecondZKT.
  EXPECT_EQ(report.checks["records"].result, "passed");
  EXPECT_EQ(report.checks["second-load"].result, "failed");
  EXPECT_NE(report.checks["second-load"].details.find("SecondZKT"), std::string::npos)
      << report.checks["second-load"].details;
}

TEST(Validate, BadUsageExitsWithTwo) {
  // Two paths where one is expected, and an unknown option.
  for (const char *args : {"a.so b.so", "--frobnicate"}) {
    const CommandOutcome r = Validate(args);
    // Status 2 keeps a misused command apart from status 1, which the tests above expect when a
    // plug-in's checks fail.
    EXPECT_EQ(r.status, 2) << args;
  }
}
