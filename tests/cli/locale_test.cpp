// zkthost under a plug-in that switches the process to a German locale (decimal comma) when it
// loads: numbers are still read, printed and written into the validator's scripts with a point.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/validator/validation_report.h"

namespace {

// zkthost with the fixture, the test's locales where the C library looks for locales.
CommandOutcome zkthost(const std::string &args) {
  return runCommand(std::string("LOCPATH=") + ZKT_TEST_LOCALES + " " + ZKT_HOST_COMMAND + " --plugin " +
                    ZKT_FIXTURE("changing_locale") + " " + args);
}

class UnderAGermanLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in's own reading of the locale: without it every case below would pass unshown.
    CommandOutcome r = zkthost("call GermanLocaleZKT");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "true\n") << "the plug-in could not switch to the test's de_DE.UTF-8 locale";
  }
};

}  // namespace

TEST_F(UnderAGermanLocale, NumbersAreReadAndPrintedWithAPoint) {
  struct Case {
    const char *args;
    const char *out;
  };
  const Case cases[] = {
      {"call EchoDoubleZKT 1.5", "1.5\n"},
      {"call EchoDoubleZKT 0.5", "0.5\n"},
      {"call EchoDoubleZKT -2.25e3", "-2250\n"},
      {"call EchoDoubleZKT 0.1", "0.10000000000000001\n"},
      {"call --json HalfZKT 3", "1.5\n"},
      {"call --json EchoDoubleZKT 1e-7", "9.9999999999999995e-08\n"},
      {"call HalfSingleZKT 3", "1.5\n"},
      {"--host-version 2012.5 describe", "plug-in version: 9\nhost version: 2012.5\n"},
      {"--host-version 2012.5 describe --json", "{\"version\": 9, \"hostVersion\": 2012.5, "},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << c.args;
  }
}

TEST_F(UnderAGermanLocale, ACommaIsNoPartOfANumber) {
  for (const char *word : {"1,5", "0,5"}) {
    CommandOutcome r = zkthost(std::string("call EchoDoubleZKT ") + word);
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err.find(std::string("zkthost: argument 1 (d): not a number: ") + word + "\n"), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// In a run the locale stays switched from line to line; values kept in variables pass unchanged.
TEST_F(UnderAGermanLocale, AScriptReadsAndPrintsEveryLineWithAPoint) {
  TempFolder folder;
  const std::string script =
      folder.file("script", "GermanLocaleZKT\nh = HalfZKT 1.5\nEchoDoubleZKT $h\nEchoDoubleZKT 2.5\n");
  CommandOutcome r = zkthost("run " + script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1: true\n2: 0.75\n3: 0.75\n4: 2.5\n");
  CommandOutcome json = zkthost("run --json " + script);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"line\": 1, \"result\": true}\n{\"line\": 2, \"result\": 0.75}\n{\"line\": 3, \"result\": 0.75}\n"
            "{\"line\": 4, \"result\": 2.5}\n");
}

// The validator writes the numbers it drew into the script that makes a crash again: with a
// point, so that the script gives the same call.
TEST_F(UnderAGermanLocale, TheValidatorsScriptsWriteNumbersWithAPoint) {
  CommandOutcome r = runCommand(std::string("LOCPATH=") + ZKT_TEST_LOCALES + " " + ZKT_HOST_COMMAND +
                                " validate --json --fuzz 8 --seed 5 " + ZKT_FIXTURE("changing_locale"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const validation_report::Report report(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  const std::string name = "fuzz call CrashOnFractionZKT(d as double)";
  ASSERT_EQ(report.checks.count(name), 1u) << r.out;
  const std::string &details = report.checks.at(name).details;
  const size_t begin = details.find("--- script ---\n"), end = details.find("--- end ---");
  ASSERT_NE(begin, std::string::npos) << details;
  ASSERT_NE(end, std::string::npos) << details;
  const std::string script = details.substr(begin + 15, end - begin - 15);
  const size_t call = script.find("\nCrashOnFractionZKT ");
  ASSERT_NE(call, std::string::npos) << script;
  const std::string word = script.substr(call + 20, script.find('\n', call + 1) - call - 20);
  EXPECT_EQ(word.find(','), std::string::npos) << word;
  EXPECT_NE(word.find_first_of(".e"), std::string::npos) << "a number with a fraction: " << word;
  TempFolder folder;
  const CommandOutcome again = zkthost("run " + folder.file("script", script));
  // The same crash: SIGSEGV, or the sanitizers' report of it.
  const bool crashed = again.status == 128 + SIGSEGV || again.err.find("SEGV") != std::string::npos;
  EXPECT_TRUE(crashed) << "status " << again.status << "\n" << again.out << again.err;
}
