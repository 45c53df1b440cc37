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

namespace {

CommandOutcome Validate(const std::string &arguments) {
  return runCommand(std::string(ZKT_HOST_COMMAND) + " validate " + arguments);
}

std::string Fixture(const std::string &name) { return std::string(ZKT_FIXTURE_FOLDER) + "/" + name + ".so"; }

// One entry of the report without its name, which is the key in Report::checks. The tests compare
// result with "passed", "failed" and "skipped".
struct Check {
  std::string description, result, details;
};

// The report's JSON: an object of strings and of one array of objects of strings.
class Report {
 public:
  // The whole text is parsed here, once, by descending through object, array and string; each
  // returns false at the first thing it does not expect, and that ends up in ok_. Callers must
  // check ok() first, since after a failure the public members hold only what was read up to that
  // point.
  explicit Report(const std::string &text) : text_(text) {
    ok_ = object([&](const std::string &key) {
      if (key == "plugin") return string(&plugin);
      // Unknown keys are refused, not skipped, so a new key in the report has to be added here as
      // well.
      if (key != "checks") return false;
      return array([&] {
        std::map<std::string, std::string> fields;
        if (!object([&](const std::string &k) { return string(&fields[k]); })) return false;
        // Both containers are filled on purpose: order keeps every name in the sequence of the
        // report, repeats included, while checks keeps one entry per name. A difference in their
        // sizes shows a repeated name.
        order.push_back(fields["name"]);
        checks[fields["name"]] = {fields["description"], fields["result"], fields["details"]};
        // A key other than name, description, result and details makes the map larger than 4 and
        // fails the parse.
        return fields.size() == 4;
      });
    });
    space();
    // After the closing brace only blanks may follow; anything else leaves at_ short of the end
    // and the report counts as malformed.
    ok_ = ok_ && at_ == text_.size();
  }
  bool ok() const { return ok_; }

  std::string plugin;
  std::vector<std::string> order;
  std::map<std::string, Check> checks;

 private:
  void space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks, then consumes c only if it comes next. On a mismatch nothing but blanks is lost,
  // so a caller can try one character and then another, as object does with a closing brace before
  // it looks for a key.
  bool take(char c) {
    space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool string(std::string *out) {
    if (!take('"')) return false;
    out->clear();
    // The text between the quotes is read without space(), so blanks inside a string are kept. The
    // loop stops at a bare quote or at the end of the text, and the take after it fails in the
    // second case.
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (e == 'u') {
          if (at_ + 4 > text_.size()) return false;
          c = char(std::stoi(text_.substr(at_, 4), nullptr, 16));
          at_ += 4;
        } else {
          // Beyond n, t and r the escaped character stands for itself, which is what a quote, a
          // backslash and a slash need.
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      out->push_back(c);
    }
    return take('"');
  }
  // The callback gets each key with the position just after the colon, and must consume the value
  // and return whether it could. Passing the reading of values in this way lets the same function
  // serve the outer report and the entries within it.
  template <typename Member>
  bool object(Member member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string key;
      // The order matters: each part moves at_ forward, and the || stops at the first that fails.
      // After a comma another key must follow, so a trailing comma before the brace is an error.
      if (!string(&key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }
  // Works as object does, without keys: element reads one whole value and the commas are handled
  // here.
  template <typename Element>
  bool array(Element element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // Refers to the caller's string without copying it. It is read only while the constructor runs;
  // what the tests look at afterwards are the strings held in the public members.
  const std::string &text_;
  size_t at_ = 0;
  bool ok_ = false;
};

}  // namespace

TEST(Validate, OurPluginPassesEveryCheck) {
  const CommandOutcome r = Validate(std::string("--json ") + ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0) << r.out;
  const Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(report.plugin, ZKT_PLUGIN_MODULE);
  // Every check in the report must have passed, also those not listed below, so a new check is
  // covered without a change here. The list then guards against the opposite, a check that
  // silently disappears.
  for (const auto &[name, check] : report.checks) {
    EXPECT_EQ(check.result, "passed") << name << ": " << check.details;
    EXPECT_FALSE(check.description.empty()) << name;
  }
  // Checks of methods are named "call " and the full declaration, defaults included, which is what
  // keeps the two forms of DelayZKT apart.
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
  // front() on an empty vector is undefined, so the test has to stop here if there is nothing.
  ASSERT_FALSE(report.order.empty());
  EXPECT_EQ(report.order.front(), "loads");
  EXPECT_EQ(report.order.size(), report.checks.size()) << "check names are unique";
}

TEST(Validate, TextReportEndsWithTheCounts) {
  const CommandOutcome r = Validate(ZKT_PLUGIN_MODULE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(std::string("validating ") + ZKT_PLUGIN_MODULE + "\npassed  loads: "), 0u) << r.out;
  // The search starts two characters before the end to pass over the final newline and find the
  // one before the last line. In "a\nb\n" it begins at 2 and finds 1, so the closing line is
  // "b\n".
  const size_t last = r.out.rfind('\n', r.out.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string closing = r.out.substr(last + 1);
  EXPECT_NE(closing.find(" checks: "), std::string::npos) << closing;
  EXPECT_NE(closing.find(" passed, 0 failed, 0 warnings, 0 skipped\n"), std::string::npos) << closing;
}

TEST(Validate, EachBrokenPluginFailsTheCheckForItsFault) {
  // A crash ends the child by a signal, or under the sanitizers by their exit status.
  const char *const kCrashed = "the child process ";
  struct Case {
    const char *fixture;
    const char *failing;
    std::vector<const char *> inDetails;  // fragments the failed check's details hold
    std::vector<const char *> passing;    // checks the fault leaves alone
  };
  // A fixture may stand in several rows, one for each check it fails. In field_outside_instance a
  // field of 4 bytes at 16 would end at 20, beyond the 16 bytes of data, and one at 2 is not at a
  // multiple of 4. The passing column shows that the fault does not spread: a method that crashes
  // leaves the call to FineZKT passed.
  const Case cases[] = {
      {"missing_entry_point", "entry-point", {"does not export REALPluginMain"}, {"loads"}},
      {"extra_entry_point", "sole-entry-point", {"REALPluginMainOld"}, {"loads", "entry-point", "records"}},
      {"duplicate_method",
       "records",
       {"a second method twiceZKT with the same parameter types"},
       {"entry-point", "version-first", "call OnceZKT(a as integer, b as integer) as integer"}},
      {"field_outside_instance",
       "records",
       {"property 2 \"Beyond\": the field at 16 (4 bytes) lies outside the instance data of 16 bytes",
        "property 2 \"Count\": the field at 2 is not aligned to 4 bytes"},
       {"entry-point", "instance-sizes"}},
      {"unparsable_declaration",
       "records",
       {"\"BrokenZKT(a as ) as integer\": the declaration does not parse",
        "\"DefaultZKT(a as integer = \"one\") as integer\": the declaration does not parse"},
       {"entry-point", "version-first", "call SoundZKT as integer"}},
      {"crash_without_service",
       "withhold PluginRegisterMethod",
       {kCrashed},
       {"entry-point", "records", "withhold PluginRegisterClass", "withhold RegisterPluginVersion"}},
      {"crash_without_service", "no-services", {kCrashed}, {}},
      {"careless_registration", "version-first", {"registered before the record version"}, {"records"}},
      {"careless_registration", "instance-sizes", {"CarelessZKT 20"}, {}},
      {"misbehaving_methods", "call FirstByteZKT(s as string) as integer", {kCrashed},
       {"records", "call FineZKT(a as integer) as integer"}},
      {"misbehaving_methods", "call WaitZKT(seconds as integer)", {"did not finish in time"}, {}},
      {"misbehaving_methods", "call BuildZKT", {"the reference ledger does not balance", "kept"}, {}},
  };
  // Runs are kept by fixture name, so misbehaving_methods, with three rows and a method that has
  // to run out of time, is validated once and not three times.
  std::map<std::string, CommandOutcome> runs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!runs.count(c.fixture)) runs[c.fixture] = Validate("--json " + Fixture(c.fixture));
    const CommandOutcome &r = runs[c.fixture];
    EXPECT_EQ(r.status, 1) << r.out;
    const Report report(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    // at() below throws if the name is absent; stopping here gives the whole report as the message
    // instead.
    ASSERT_EQ(report.checks.count(c.failing), 1u) << c.failing << "\n" << r.out;
    const Check &failed = report.checks.at(c.failing);
    EXPECT_EQ(failed.result, "failed") << c.failing << ": " << failed.details;
    for (const char *fragment : c.inDetails)
      EXPECT_NE(failed.details.find(fragment), std::string::npos) << c.failing << ": " << failed.details;
    for (const char *name : c.passing) {
      ASSERT_EQ(report.checks.count(name), 1u) << name;
      EXPECT_EQ(report.checks.at(name).result, "passed") << name << ": " << report.checks.at(name).details;
    }
  }
}

TEST(Validate, AModuleThatDoesNotLoadSkipsWhatNeedsIt) {
  // The process number in the name keeps test processes that run at the same time from using each
  // other's file.
  const std::filesystem::path notAModule = std::filesystem::temp_directory_path() /
                                           ("zkt-validate-" + std::to_string(getpid()) + ".so");
  std::ofstream(notAModule) << "text, not a module";
  const CommandOutcome r = Validate("--json " + notAModule.string());
  // Removed before the first assertion, as an ASSERT that fails leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(notAModule);
  EXPECT_EQ(r.status, 1);
  // Not const, because the lookups below use operator[]. A check that is absent gives an empty
  // entry, whose result matches neither "failed" nor "skipped", so the expectation still fails.
  Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(report.checks["loads"].result, "failed");
  // This check fails instead of being skipped, with details about the file's format: it can judge
  // the file without loading it. The checks in the list below cannot, and a skip keeps them apart
  // from faults of their own.
  EXPECT_EQ(report.checks["sole-entry-point"].result, "failed");
  EXPECT_NE(report.checks["sole-entry-point"].details.find("not an ELF file"), std::string::npos);
  for (const char *name : {"entry-point", "version-first", "records", "no-services", "second-load"})
    EXPECT_EQ(report.checks[name].result, "skipped") << name;
}

TEST(Validate, SecondLoadThatRegistersOtherwiseFails) {
  const std::string mark = (std::filesystem::temp_directory_path() /
                            ("zkt-validate-mark-" + std::to_string(getpid()))).string();
  // A mark left by an earlier process with the same number must not be there when the run starts,
  // so the path is cleared first and again afterwards.
  std::filesystem::remove(mark);
  // The path reaches the fixture through the environment, set in front of the command for this one
  // run only.
  const CommandOutcome r = runCommand("ZKT_FIXTURE_MARK=" + mark + " " + ZKT_HOST_COMMAND + " validate --json " +
                        Fixture("changing_records"));
  std::filesystem::remove(mark);
  EXPECT_EQ(r.status, 1);
  Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  // The records of the first load are sound by themselves; only the comparison with the second
  // load fails, and its details must name SecondZKT, where the two differ.
  EXPECT_EQ(report.checks["records"].result, "passed");
  EXPECT_EQ(report.checks["second-load"].result, "failed");
  EXPECT_NE(report.checks["second-load"].details.find("SecondZKT"), std::string::npos)
      << report.checks["second-load"].details;
}

// Two modules at once and an unknown option are mistakes in the command line, with status 2;
// status 1 is kept for a validation that ran and found a failed check.
TEST(Validate, BadUsageExitsWithTwo) {
  for (const char *args : {"a.so b.so", "--frobnicate"}) {
    const CommandOutcome r = Validate(args);
    EXPECT_EQ(r.status, 2) << args;
  }
}
