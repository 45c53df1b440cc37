// zkthost's messages for mistakes of usage: each says what was wrong and what would be right, and
// shows the forms of the command it concerns rather than every command's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_folder.h"

namespace {

// The arguments are pasted into a command line as they are, so a case can put an option before or
// after the command just by its text.
CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

// Splits at newlines and leaves the newlines out: "a\nb\n" gives a and b. Text after the last
// newline is not returned, so a message must end its line to be seen by these tests.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The lines between the message and the closing "Run ..." line: the usage block.
size_t usageLines(const std::string &err) {
  const std::vector<std::string> all = lines(err);
  size_t n = 0;
  // Counting starts at 1 to pass over the message and stops at the first line that begins with
  // "Run ". A message, one form and a closing line therefore give 1; without a closing line
  // everything after the message is counted.
  for (size_t i = 1; i < all.size() && all[i].rfind("Run ", 0) != 0; ++i) ++n;
  return n;
}

}  // namespace

TEST(UsageMessages, SayWhatWasWrongAndShowTheCommandsOwnForms) {
  struct Case {
    const char *args;
    const char *message;     // the first line, whole
    const char *firstForm;   // the first usage line
    size_t forms;            // how many lines the usage block has
    const char *more;        // where to read on
  };
  // An option placed before its command is still answered with that command's forms: "--json
  // describe" shows the one form of describe, and "--verbose validate" the three of validate. Only
  // where no known command can be told, as in the last two rows, are all 11 lines expected.
  const Case cases[] = {
      {"describe --jsn", "zkthost: describe: unknown option --jsn (describe takes --json)",
       "usage: zkthost [OPTION...] describe [--json]", 1, "Run zkthost describe --help"},
      {"describe extra", "zkthost: describe takes no arguments but --json", "usage: zkthost [OPTION...] describe [--json]",
       1, "Run zkthost describe --help"},
      {"--json describe",
       "zkthost: --json is an option of describe, call, run and validate: it goes after the command, as in zkthost "
       "describe --json",
       "usage: zkthost [OPTION...] describe [--json]", 1, "Run zkthost describe --help"},
      {"--verbose validate",
       "zkthost: --verbose is an option of validate: it goes after the command, as in zkthost validate --verbose",
       "usage: zkthost [--plugin PATH] validate [--json] [--verbose]", 3, "Run zkthost validate --help"},
      {"call StringFromOSTypeZKT 1.5",
       "zkthost: argument 1 (value): not a whole number: 1.5 (expected an Integer (32-bit))",
       "usage: zkthost [OPTION...] call [--json] NAME [ARG...]", 2, "Run zkthost call --help"},
      {"call StringFromOSTypeZKT one", "zkthost: argument 1 (value): not a number: one",
       "usage: zkthost [OPTION...] call [--json] NAME [ARG...]", 2, "Run zkthost call --help"},
      {"call", "zkthost: call needs a method name", "usage: zkthost [OPTION...] call [--json] NAME [ARG...]", 2,
       "Run zkthost call --help"},
      {"run", "zkthost: run takes one script file", "usage: zkthost [OPTION...] run [--json] FILE", 1,
       "Run zkthost run --help"},
      // With no command yet, every command's forms.
      {"--frobnicate describe", "zkthost: unknown option --frobnicate", "usage: zkthost [OPTION...] describe [--json]",
       11, "Run zkthost --help"},
      {"frobnicate", "zkthost: unknown command frobnicate", "usage: zkthost [OPTION...] describe [--json]", 11,
       "Run zkthost --help"},
  };
  for (const Case &c : cases) {
    const CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    const std::vector<std::string> err = lines(r.err);
    // The shortest proper answer has three lines: the message, one form and the closing line.
    // Stopping here keeps err[0], err[1] and err.back() below within the vector.
    ASSERT_GE(err.size(), 3u) << c.args << "\n" << r.err;
    EXPECT_EQ(err[0], c.message) << c.args;
    EXPECT_EQ(err[1], c.firstForm) << c.args;
    EXPECT_EQ(usageLines(r.err), c.forms) << c.args << "\n" << r.err;
    // Only the beginning of the closing line is compared, so the words after the --help hint are
    // free to change.
    EXPECT_EQ(err.back().rfind(c.more, 0), 0u) << c.args << "\n" << err.back();
  }
}

TEST(UsageMessages, AScriptLineThatIsNoCallSaysWhatWouldBe) {
  struct Case {
    const char *script;
    const char *message;  // after "zkthost: FILE:LINE: "
  };
  const Case cases[] = {
      {"x == GetHash32ZKT abc\n", "a variable takes a call's result with one =, as in x = GetHash32ZKT ..., not =="},
      {"x := GetHash32ZKT abc\n", "a variable takes a call's result with one =, as in x = GetHash32ZKT ..., not :="},
      {"= GetHash32ZKT abc\n",
       "= needs the name of the variable that takes the result before it, as in x = GetHash32ZKT abc"},
      {"r = new TimeZoneZKT\n$r.NoProp\n", "class TimeZoneZKT has no method or property named NoProp"},
      {"r = new TimeZoneZKT\n$r.Latitude 1\n", "Latitude is a property of class TimeZoneZKT, read without arguments"},
  };
  for (const Case &c : cases) {
    // A new folder for each case, so no script of an earlier case is left to be read.
    TempFolder folder;
    const std::string script = folder.file("script.zkt", c.script);
    const CommandOutcome r = zkthost("run " + script);
    EXPECT_EQ(r.status, 2) << c.script;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_FALSE(err.empty()) << c.script;
    const size_t lineNumber = std::string(c.script).find('\n') + 1 == std::string(c.script).size() ? 1 : 2;
    // Just the first line of standard error is compared, whole, with the path and line number in
    // front.
    EXPECT_EQ(err[0], "zkthost: " + script + ":" + std::to_string(lineNumber) + ": " + c.message) << c.script;
  }
}
