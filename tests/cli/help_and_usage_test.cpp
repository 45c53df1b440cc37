// zkthost's help, and mistakes of usage: each said with exit status 2, the message and the forms
// of the command it concerns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "tests/cli/cli_test_support.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

// Splits at newlines and keeps empty lines, but drops text after the last newline: "a\n\nb" gives
// "a" and "". Tests that look at the last line therefore also require it to end in a newline.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  // The search restarts one past the newline just found. After a final newline, start equals the
  // text's size, find returns npos and the loop ends.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The lines between the message and the closing "Run ..." line: the usage block.
size_t usageLines(const std::string &err) {
  // An empty text gives no lines, so the loop below never runs and the count is 0.
  const std::vector<std::string> all = lines(err);
  size_t n = 0;
  // Counting starts at 1 to pass over the message. The call rfind("Run ", 0) can match only at the
  // start of a line, so a usage line with "Run " further in still counts. A message, two usage
  // lines and a closing "Run ..." line give 2; without a closing line, everything after the
  // message is counted.
  for (size_t i = 1; i < all.size() && all[i].rfind("Run ", 0) != 0; ++i) ++n;
  return n;
}

}  // namespace

// Help that was asked for is a result, not a mistake: it goes to standard output with status 0 and
// leaves standard error empty.
TEST(Zkthost, HelpDocumentsTheExitStatuses) {
  CommandOutcome r = zkthost("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // This array hides the helper function of the same name within the test.
  const char *lines[] = {"Exit status:", "  0  done", "  1  the plug-in raised an exception", "  2  bad usage",
                         "  3  the host found a fault", "hex@TAG:BYTES"};
  for (const char *line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

// Covers one mistake per case across the commands, argument counts, number ranges, byte notation
// and files. The loop asks the same four things of each, and the last part looks at how the
// message is laid out.
TEST(Zkthost, BadUsageIsExplainedWithExitStatusTwo) {
  TempFolder scratch;
  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait forever, so the
  // host has to notice the file's kind first, and a regression may show up as a hang rather than a
  // failed check.
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  // Larger than the host's 32-bit sizes, without taking the disk space.
  ASSERT_EQ(truncate((scratch / "big", std::ofstream(scratch / "big").close(), scratch / "big").c_str(),
                     off_t(1) << 31),
            0);
  struct Case {
    // A string rather than a pointer, because some cases are put together at run time from a
    // fixture's path or the temporary folder.
    std::string args;
    const char *message;
  };
  // Many numbers sit just past a limit: 2147483648 and -2147483649 are one outside the 32-bit
  // range, and 4294967296 is one above UInt32. Others try the parser's own width:
  // -9223372036854775808 fits in 64 bits but not in 32, while 99999999999999999999 fits in neither
  // and must still be called out of range, not malformed. 1e39 fits a Double but not a Single. The
  // big file is 1 << 31 bytes, one more than the limit its message names.
  const Case cases[] = {
      {"", "no command"},
      {"frobnicate", "unknown command frobnicate"},
      {"--plugin", "--plugin needs a path"},
      {"call", "call needs a method name"},
      {"call NoSuchMethodZKT", "no method named NoSuchMethodZKT"},
      {"call NoClass.Method", "no class named NoClass"},
      {"describe extra", "describe takes no arguments"},
      {"call \"new\"", "new needs a class name"},
      {"call \"new NoSuchClass\"", "no class named NoSuchClass"},
      // Missing and extra arguments.
      {"call GetHash32ZKT", "GetHash32ZKT(s as string) as UInt32 takes 1 argument, 0 given"},
      {"call GetHash32ZKT a b", "GetHash32ZKT(s as string) as UInt32 takes 1 argument, 2 given"},
      {"call ShowCursorZKT now", "ShowCursorZKT takes 0 arguments, 1 given"},
      {"call BacktraceZKT 1 2 3",
       "BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string() takes 0 to 2 arguments, 3 given"},
      {"call StdinZKT.Read", "Read(count as integer) as string takes 1 argument, 0 given"},
      {"call FolderItem.DisplayPathZKT /tmp a b", "DisplayPathZKT(delimiter as string = \"/\") as string takes 0 to 1 arguments, 2 given"},
      {"call FolderItem.FSRefNameZKT /tmp", "FSRefNameZKT(byref name as string) as memoryblock takes 1 argument, 0 given"},
      {"call \"new StyleDataZKT\" extra", "new takes a class name only"},
      // Numbers are read by their declared type, in its range.
      {"call StringFromOSTypeZKT twelve", "not a number: twelve"},
      {"call StringFromOSTypeZKT 12abc", "not a number: 12abc"},
      {"call StringFromOSTypeZKT 0x", "not a number: 0x"},
      {"call StringFromOSTypeZKT --5", "not a number: --5"},
      {"call StringFromOSTypeZKT \" 5\"", "not a number:  5"},
      {"call StringFromOSTypeZKT 1.5", "not a whole number: 1.5 (expected an Integer (32-bit))"},
      {"call StringFromOSTypeZKT 2147483648", "2147483648 is out of range for an Integer (32-bit)"},
      {"call StringFromOSTypeZKT -2147483649", "-2147483649 is out of range for an Integer (32-bit)"},
      {"call StringFromOSTypeZKT 0x100000000", "0x100000000 is out of range for an Integer (32-bit)"},
      {"call StringFromOSTypeZKT -9223372036854775808", "-9223372036854775808 is out of range for an Integer (32-bit)"},
      {"call StringFromOSTypeZKT 99999999999999999999", "99999999999999999999 is out of range for an Integer (32-bit)"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call EchoInt64ZKT -9223372036854775809",
       "-9223372036854775809 is out of range for an Int64"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call EchoInt64ZKT 0x8000000000000000", "0x8000000000000000 is out of range for an Int64"},
      {"call SetEncodingOfStringZKT abc 4294967296", "4294967296 is out of range for a UInt32 (0 to 4294967295)"},
      {"call SetEncodingOfStringZKT abc -1", "-1 is out of range for a UInt32 (0 to 4294967295)"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT 1e999", "1e999 is out of range for a Double"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT inf", "not a number: inf"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT 0x10", "not a number: 0x10"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT 1.5x", "not a number: 1.5x"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT .", "not a number: ."},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfSingleZKT 1e39", "1e39 is out of range for a Single"},
      {"call GetVariantArrayUboundZKT int:1,x", "in array: not a number: x"},
      {"call GetVariantArrayUboundZKT int:1,2147483648", "in array: 2147483648 is out of range for an Integer"},
      {"call GetVariantArrayUboundZKT double:1,2x", "in array: not a number: 2x"},
      {"call GetVariantArrayUboundZKT 4294967296", "4294967296 is out of range for an Integer"},
      {"call ObjectIsAZKT new:NoSuchClass x", "no class named NoSuchClass"},
      // Bytes, tags and files.
      {"call StringToMemoryBlockZKT hex:0", "bad hex bytes: hex:0"},
      {"call GetEncodingOfStringZKT hex@x:41", "an encoding tag is hex@TAG:BYTES"},
      {"call GetEncodingOfStringZKT hex@0x100000000:41", "an encoding tag is hex@TAG:BYTES"},
      {"call GetEncodingOfStringZKT hex@-1:41", "an encoding tag is hex@TAG:BYTES"},
      {"call GetEncodingOfStringZKT hex@256", "an encoding tag is hex@TAG:BYTES"},
      {"call GetEncodingOfStringZKT hex@256:4", "bad hex bytes: hex@256:4"},
      {"call MemoryBlockToStringZKT hex@256:41", "a memory block has no encoding tag"},
      {"call StringToMemoryBlockZKT @/nonexistent/file", "cannot read /nonexistent/file: No such file or directory"},
      {"call StringToMemoryBlockZKT @" + scratch.path(), "not a regular file (a folder)"},
      {"call StringToMemoryBlockZKT @" + scratch / "fifo", "not a regular file (a FIFO)"},
      {"call StringToMemoryBlockZKT @/dev/zero", "not a regular file (a device)"},
      {"call MemoryBlockToStringZKT @" + scratch / "big", "is 2147483648 bytes, more than the host's limit of 2147483647"},
      {"call GetHash32ZKT @" + scratch / "big", "is 2147483648 bytes, more than the host's limit of 2147483647"},
  };
  // The checks do not stop the loop, so one run reports every case that fails, with its arguments.
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    // Position 0 means that nothing, not even a warning, comes before the program's name.
    EXPECT_EQ(r.err.find("zkthost: "), 0u) << c.args << "\n" << r.err;
    // Only a fragment is looked for, since the full message may also say which argument was wrong
    // or name a temporary path.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // A refused command prints nothing on standard output, so a caller reading it never takes part
    // of an error for a result.
    EXPECT_EQ(r.out, "") << c.args;
  }
  // A mistake gets the command forms and a pointer to the help, not the whole help.
  CommandOutcome r = zkthost("call GetHash32ZKT a b");
  // The newline inside the expected text matters: the message must end right after "given", with
  // the usage block starting on the very next line.
  EXPECT_EQ(r.err.find("zkthost: GetHash32ZKT(s as string) as UInt32 takes 1 argument, 2 given\nusage: zkthost"), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Run zkthost call --help"), std::string::npos) << r.err;
  // "Exit status:" is a heading of the full help, so its absence shows that the help was not
  // printed whole.
  EXPECT_EQ(r.err.find("Exit status:"), std::string::npos) << r.err;
}

// The same file is read twice by the same command with only its mode changed, so a difference in
// outcome can come only from the permissions.
TEST(Zkthost, AFileThatCannotBeOpenedIsBadUsage) {
  // Permissions keep the superuser out only without the capabilities that override them; so
  // under the superuser zkthost runs without them (and still reaches a build folder that only
  // the superuser may enter).
  const std::string as = geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all " : "";
  TempFolder scratch;
  std::ofstream(scratch / "secret") << "abc";
  struct Case {
    mode_t mode;
    int status;
    std::string out;
    // Empty means that standard error must be empty; otherwise it is a fragment to look for.
    std::string err;
  };
  // The readable case shows that only the file's own mode stands in the way.
  const Case cases[] = {
      {0644, 0, "4915\n", ""},
      {0, 2, "", "cannot read " + scratch / "secret" + ": Permission denied"},
  };
  for (const Case &c : cases) {
    // Must succeed before the run, or the command would be judged under the mode left by the
    // previous case.
    ASSERT_EQ(chmod((scratch / "secret").c_str(), c.mode), 0);
    // Built by hand instead of through zkthost(), because the privilege prefix has to come before
    // the program's path. For an ordinary user the prefix is empty. The / binds tighter than +, so
    // the path to secret is formed before it is appended.
    CommandOutcome r = runCommand(as + ZKT_HOST_COMMAND + " call GetHash32ZKT @" + scratch / "secret");
    // The mode is printed in decimal on failure, so 0644 shows as 420.
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.mode;
    // Searching for an empty string succeeds at position 0 in any text, so the case that expects
    // silence needs a comparison instead.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.mode;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.mode << "\n" << r.err;
    }
  }
}

// Both spellings, help COMMAND and COMMAND --help, are tried for call and must open with the same
// usage line. Bare help and -h open with the form of describe, the first one listed.
TEST(Zkthost, EachCommandHasItsOwnHelpAndTheVersionIsTheProjects) {
  struct Case {
    const char *args;
    // Must stand at the very beginning of the output, while holds may appear anywhere after it.
    const char *start;
    const char *holds;
  };
  // The validate form spans three lines, and its indentation is part of what is compared.
  const Case cases[] = {
      {"help call", "usage: zkthost [OPTION...] call [--json] NAME [ARG...]\n", "hex@TAG:BYTES"},
      {"call --help", "usage: zkthost [OPTION...] call [--json] NAME [ARG...]\n", "Exit status:"},
      {"run -h", "usage: zkthost [OPTION...] run [--json] FILE\n", "$VAR.PROPERTY"},
      {"help describe", "usage: zkthost [OPTION...] describe [--json]\n", "host version"},
      {"validate --help",
       "usage: zkthost [--plugin PATH] validate [--json] [--verbose]\n"
       "               [--junit FILE] [--timeout SECONDS]\n"
       "               [--fuzz SECONDS [--seed N] [--fuzz-skip NAME]...] [PLUGIN]\n",
       "confined child process"},
      {"help help", "usage: zkthost help [COMMAND]\n", "COMMAND --help"},
      {"help", "usage: zkthost [OPTION...] describe", "  -h, --help"},
      {"-h", "usage: zkthost [OPTION...] describe", "--host-version V"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(r.out.find(c.start), 0u) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.holds), std::string::npos) << c.args;
  }
  // One command's help leaves out what belongs to the others.
  EXPECT_EQ(zkthost("help describe").out.find("run makes the calls"), std::string::npos);
  // The version line is compared whole, with the version the build defines, so extra text or a
  // missing newline fails.
  CommandOutcome version = zkthost("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("zkthost ") + ZKT_PROJECT_VERSION + "\n");
  // Asking for help on an unknown command is still a mistake: it gets status 2 and the same first
  // line as running that command would.
  CommandOutcome unknown = zkthost("help frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.find("zkthost: unknown command frobnicate\n"), 0u) << unknown.err;
}

// Stricter than the fragment checks above: the message and first usage line must match whole, and
// the length of the usage block is fixed.
TEST(UsageMessages, SayWhatWasWrongAndShowTheCommandsOwnForms) {
  struct Case {
    const char *args;
    const char *message;     // the first line, whole
    const char *firstForm;   // the first usage line
    // Counts printed lines, not forms: the single form of validate is wrapped over three. Adding,
    // removing or rewrapping a form changes this number, also in the two cases that show the forms
    // of all commands and expect 11.
    size_t forms;            // how many lines the usage block has
    const char *more;        // where to read on
  };
  // A misplaced option such as --json before describe is recognised, and the usage shown is that
  // of the command that follows. An option no command knows, as in --frobnicate describe, gets all
  // the forms even though a command follows it.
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
    // The least a usage error can have is a message, one usage line and the closing line. Stopping
    // here also keeps err[0], err[1] and err.back() valid.
    ASSERT_GE(err.size(), 3u) << c.args << "\n" << r.err;
    EXPECT_EQ(err[0], c.message) << c.args;
    EXPECT_EQ(err[1], c.firstForm) << c.args;
    EXPECT_EQ(usageLines(r.err), c.forms) << c.args << "\n" << r.err;
    // Only the start of the closing line is fixed; what follows the command to run is free to
    // change.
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
    TempFolder folder;
    // The path returned here is also needed below, since the message names the script as it was
    // given on the command line.
    const std::string script = folder.file("script.zkt", c.script);
    const CommandOutcome r = zkthost("run " + script);
    EXPECT_EQ(r.status, 2) << c.script;
    const std::vector<std::string> err = lines(r.err);
    // Ends the test when nothing was printed, as err[0] would then read past an empty vector.
    ASSERT_FALSE(err.empty()) << c.script;
    const size_t lineNumber = std::string(c.script).find('\n') + 1 == std::string(c.script).size() ? 1 : 2;
    EXPECT_EQ(err[0], "zkthost: " + script + ":" + std::to_string(lineNumber) + ": " + c.message) << c.script;
  }
}
