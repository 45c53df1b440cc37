// The zkthost command as a user runs it: its output, its exit statuses, and what it refuses.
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
#include "tests/support/command.h"
#include "tests/support/emulation.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs the built zkthost through a shell with args pasted on unchanged, so a table row may carry
// shell quoting or a redirection. Most tests here keep a table of command lines and compare exit
// status, standard output and standard error, with a new process for each run. runScript() builds
// on this function for the run command, tests that need a pipe, a limit or an environment variable
// call runCommand() themselves, and runWithClosedOutput() forks on its own because its standard
// output must have no reader.
CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

// The trailing blank lets a caller append the command word directly, as in plugin(path) +
// "describe". Rows that leave this out run against the plug-in zkthost loads by default.
std::string plugin(const char *module) { return std::string("--plugin ") + module + " "; }

}  // namespace

// Covers the printed form of each kind of result: numbers, strings, memory blocks, booleans,
// objects, nil, and a method without a result, which prints nothing at all. Text rows pin the
// plain form, and rows with --json pin the exact spacing and order of members.
TEST(Zkthost, CallsPrintResultsByTheirDeclaredTypes) {
  struct Case {
    std::string args;
    const char *output;
  };
  // Some values worked out: XOR with 32, which is 0x20, flips the ASCII case bit, so 61 62 63
  // becomes 41 42 43. The code of ab is padded with blanks to 0x61622020, which is 1633820704. The
  // array int:-2147483648,2147483647 has two elements and so the upper bound 1. Halving -1.5e3
  // gives -750, printed without an exponent or a decimal point.
  const Case cases[] = {
      {"call GetHash32ZKT abc", "4915\n"},
      {"call --json BitwiseXORStringBytesZKT abc 32", "{\"encoding\": 65535, \"hex\": \"414243\", \"text\": \"ABC\"}\n"},
      {"call --json StringFromOSTypeZKT 0x54455854", "{\"encoding\": 1536, \"hex\": \"54455854\", \"text\": \"TEXT\"}\n"},
      {"call OSTypeFromStringZKT ab", "1633820704\n"},
      {"call --json StringToMemoryBlockZKT hex:00ff", "{\"size\": 2, \"hex\": \"00ff\"}\n"},
      // Bytes that are not UTF-8 are given exactly in "hex"; "text" stays valid UTF-8 with U+FFFD.
      {"call --json CloneStringZKT hex:ff", "{\"encoding\": 65535, \"hex\": \"ff\", \"text\": \"\xEF\xBF\xBD\"}\n"},
      {"call --json CloneStringZKT nil", "null\n"},
      {"call GetVariantArrayUboundZKT int:1,2,3", "2\n"},
      {"call GetVariantArrayUboundZKT 4", "-2\n"},
      {"call GetVariantArrayUboundZKT nil", "-3\n"},
      {"call ArrayIsAZKT object:NilObjectException,nil RuntimeException", "true\n"},
      {"call ObjectIsAZKT new:OutOfMemoryException NilObjectException", "false\n"},
      {"call --json GetVariantArrayValueZKT object:RuntimeException 0",
       "{\"class\": \"RuntimeException\", \"properties\": {\"Message\": null}}\n"},
      {"call SetEncodingOfStringZKT abc 0x600", ""},
      {"call BitwiseXORStringBytesZKT hex: 0", "nil\n"},
      // The extremes of each number type pass unchanged.
      {"call GetVariantArrayUboundZKT int:-2147483648,2147483647", "1\n"},
      {"call GetVariantArrayUboundZKT -2147483648", "-2\n"},
      {"call SetEncodingOfStringZKT abc 4294967295", ""},
      {"call SetEncodingOfStringZKT abc -0", ""},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT -1.5e3", "-750\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfZKT +.5", "0.25\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call HalfSingleZKT 3", "1.5\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call EchoInt64ZKT -9223372036854775808", "-9223372036854775808\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call EchoInt64ZKT 0x7FFFFFFFFFFFFFFF", "9223372036854775807\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    // The error text is streamed into the message because a wrong status is usually explained
    // there.
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.output) << c.args;
    // Warnings count as failures too: a leak found after a correct result would show up here.
    EXPECT_EQ(r.err, "") << c.args;
  }
  // An Integer argument's bits arrive as given, the sign bit included.
  struct Bits {
    const char *value;
    const char *hex;
  };
  // The three words reach one Integer parameter by different routes: a decimal at the lower limit,
  // a hexadecimal number with a plus sign, and a negative hexadecimal number. Each must end as the
  // matching 32-bit two's complement pattern, so -0x1 becomes ffffffff.
  const Bits bits[] = {{"-2147483648", "80000000"}, {"+0x7FFFFFFF", "7fffffff"}, {"-0x1", "ffffffff"}};
  for (const Bits &b : bits) {
    CommandOutcome r = zkthost(std::string("call --json StringFromOSTypeZKT ") + b.value);
    EXPECT_EQ(r.status, 0) << b.value << "\n" << r.err;
    // Searching for the hex member alone leaves the text member open, which for bytes such as 80
    // 00 00 00 depends on the decoding of the string's tag.
    EXPECT_NE(r.out.find(std::string("\"hex\": \"") + b.hex + "\""), std::string::npos) << b.value << "\n" << r.out;
  }
}

// The way an argument is written decides its tag, and GetEncodingOfStringZKT hands that tag back.
// A change in how zkthost parses words shows here before it disturbs methods that convert text.
TEST(Zkthost, StringsCarryTheEncodingTheyAreGivenWith) {
  struct Case {
    const char *args;
    const char *output;
  };
  // Read in hexadecimal the answers are easier to follow: 134217984 is 0x08000100 and 65535 is
  // 0xFFFF. The tag 1536 is written in decimal in one row and 0x100 in hexadecimal in another, so
  // both notations must work. A tag without bytes still counts, as does tag 0, which must not be
  // mistaken for untagged bytes.
  const Case cases[] = {
      {"call GetEncodingOfStringZKT Hi", "134217984\n"},          // text is UTF-8
      {"call GetEncodingOfStringZKT hex:4869", "65535\n"},        // bytes are untagged
      {"call GetEncodingOfStringZKT hex@0x100:48006900", "256\n"},
      {"call GetEncodingOfStringZKT hex@1536:4869", "1536\n"},
      {"call GetEncodingOfStringZKT hex@0xFFFFFFFF:", "4294967295\n"},
      {"call GetEncodingOfStringZKT hex@0:8e", "0\n"},
      {"call --json StringToMemoryBlockZKT hex@0x100:48006900", "{\"size\": 4, \"hex\": \"48006900\"}\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.output) << c.args;
  }
}

TEST(Zkthost, DescribeListsTheGlobalMethodsInTableOrder) {
  CommandOutcome r = zkthost("describe");
  ASSERT_EQ(r.status, 0) << r.err;
  // find() returning 0 means that the output starts with this text, so the version has to be the
  // very first line.
  EXPECT_EQ(r.out.find("plug-in version: 9\n"), 0u) << r.out;
  size_t first = r.out.find("method GetVariantArrayUboundZKT(v as variant) as integer");
  size_t last = r.out.find("method BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()");
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // last method would otherwise pass the order check.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  CommandOutcome json = zkthost("describe --json");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("{\"version\": 9, "), 0u) << json.out;
}

// Pins the numbered words of class, property, method and extension records as zkthost reports
// them. A row names a plug-in and a piece of JSON that must occur somewhere in its description, so
// records can be added to a plug-in without touching the rows.
TEST(Zkthost, DescribeShowsTheWordsTheHostKeepsAsRegistered) {
  struct Case {
    const char *module;
    const char *fragment;
  };
  // The fragments are compared as text, not parsed, so the order of keys and the blanks after
  // colons and commas are part of what is expected. A null module stands for the default plug-in.
  // The fixture puts different numbers into neighbouring words, such as 12, 13 and 14, so that a
  // word shown under a wrong key is noticed.
  const Case cases[] = {
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"name\": \"FirstZKT\", \"size\": 16, \"constructor\": false, \"destructor\": false, \"words\": {\"1\": 9, "
       "\"3\": 3, \"4\": 16, \"9\": 1, \"11\": 0, \"12\": 12, \"13\": 13, \"14\": 14, \"15\": 15, \"16\": 16, \"17\": 17, "
       "\"18\": 18, \"19\": 19, \"20\": 20, \"21\": 21, \"22\": 22, \"23\": 23, \"25\": 0}, "
       "\"properties\": [{\"name\": \"Value\", \"type\": \"Integer\", \"access\": \"field, field\", "
       "\"words\": {\"1\": 1, \"4\": 6, \"7\": 0, \"8\": 8, \"9\": 9, \"10\": 10}}]"},
      {ZKT_FIXTURE("misbehaving_plugin"), "{\"name\": \"SelfLockingZKT\", \"size\": 16, \"constructor\": false, \"destructor\": true, "},
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"declaration\": \"MutableZKT(a as integer) as integer\", \"words\": {\"2\": 2, \"4\": 5}}"},
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"class\": \"folderitem\", \"hostClass\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 3, \"4\": 0, \"5\": 0, "
       "\"6\": 0, \"7\": 0, \"8\": 0, \"9\": 0, \"11\": 1, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, "
       "\"21\": 4, \"22\": 0, \"23\": 23, \"24\": 0, \"25\": 0}, "
       "\"methods\": [{\"declaration\": \"ExtensionZKT as integer\", \"words\": {\"2\": 0, \"4\": 7}}]}"},
      // The plug-in's own records: word 4 is 0 for BacktraceZKT, 4 for the others.
      {nullptr, "{\"declaration\": \"BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()\", "
                "\"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"declaration\": \"GetHash32ZKT(s as string) as UInt32\", \"words\": {\"2\": 0, \"4\": 4}}"},
      {nullptr, "{\"declaration\": \"Style(index as integer) as StyleDataZKT\", \"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"name\": \"Count\", \"type\": \"Integer\", \"access\": \"field, field\", "
                "\"words\": {\"1\": 0, \"4\": 6, \"7\": 0, \"8\": 0, \"9\": 0, \"10\": 0}}"},
      // The extension's class word as registered, beside the host's class it names.
      {nullptr, "{\"class\": \"folderitem\", \"hostClass\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 0, \"4\": 0, "
                "\"5\": 0, \"6\": 0, \"7\": 0, \"8\": 0, \"9\": 0, \"11\": 13, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, "
                "\"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0, \"24\": 0, \"25\": 0}"},
      {nullptr, "{\"name\": \"StyleDataZKT\", \"size\": 96, \"constructor\": false, \"destructor\": true, \"words\": "
                "{\"1\": 9, \"3\": 0, \"4\": 96, \"9\": 21, \"11\": 0, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, "
                "\"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0, \"25\": 0}"},
      // Property types as written in the records.
      {nullptr, "{\"name\": \"FontAvailable\", \"type\": \"Boolean\", "},
  };
  // The empty std::string gives both arms of the choice one type, and the command then runs
  // without --plugin.
  for (const Case &c : cases) {
    CommandOutcome r = zkthost((c.module ? plugin(c.module) : std::string()) + "describe --json");
    // A failed describe ends the test at once, since the remaining fragments would only repeat the
    // failure.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.fragment), std::string::npos) << c.fragment << "\n" << r.out;
  }
}

TEST(Zkthost, HelpDocumentsTheExitStatuses) {
  CommandOutcome r = zkthost("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // These statuses are the ones the tests here rely on: 1 for an exception, 2 for bad usage, 3 for
  // a fault. The two leading blanks belong to the help's layout and are matched too.
  const char *lines[] = {"Exit status:", "  0  done", "  1  the plug-in raised an exception", "  2  bad usage",
                         "  3  the host found a fault", "hex@TAG:BYTES"};
  for (const char *line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

// Keeps apart who is to blame: a plug-in that raises an exception ends with 1, while one that
// breaks the host's rules on references or records ends with 3. A script that calls zkthost can
// rely on the number without reading the text.
TEST(Zkthost, ExitStatusTellsExceptionsAndHostFaultsApart) {
  struct Case {
    std::string args;
    int status;
    const char *out;
    const char *err;
  };
  // The two RaiseZKT rows differ only in --json, which adds an object on standard output while
  // standard error stays the same. LeakStringZKT shows the count of references left over.
  // SelfKeepingZKT and SelfLockingZKT are printed alike, but only the first is still retained
  // after its destructor, so only it gets status 3.
  const Case cases[] = {
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call --json RaiseZKT boom", 1,
       "{\"exception\": {\"class\": \"RuntimeException\", \"message\": \"boom\"}}\n", "RuntimeException: boom\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call RaiseZKT boom", 1, "", "RuntimeException: boom\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call LeakStringZKT abc", 3, "",
       "zkthost: the host found faults:\nleaked: string \"abc\" (1 references)\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call UnlockObjectAsStringZKT new:Object", 3, "",
       "zkthost: the host found faults:\nfault: REALUnlockString: an object where a string belongs\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call \"new SelfKeepingZKT\"", 3, "SelfKeepingZKT {}\n",
       "zkthost: the host found faults:\nfault: object of class SelfKeepingZKT was retained by its own destructor\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call ChangeClassWordZKT", 3, "",
       "zkthost: the host found faults:\nfault: class record of FirstZKT was changed after registration\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call \"new SelfLockingZKT\"", 0, "SelfLockingZKT {}\n", ""},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    // The entire text is compared, so a run that reports an additional fault fails even if the
    // expected one is there.
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// A class that exists but whose constructor gave up its own object: the fault and nil, not the
// usage error of a class that does not exist.
TEST(Zkthost, AnObjectItsConstructorGaveUpIsAFaultAndNilNotAnUnknownClass) {
  struct Case {
    std::string args;
    int status;
    const char *out;
    const char *err;  // a line standard error holds
  };
  // The text form prints nil and the JSON form null for the same lost object. The JSON row passes
  // new and the class as two words, the other row as one quoted word, so both spellings are
  // covered. The last row is the contrast: an unknown class has no result and status 2.
  const Case cases[] = {
      {plugin(ZKT_FIXTURE("hostile_plugin")) + "call \"new CtorUnlocksZKT\"", 3, "nil\n",
       "fault: object of class CtorUnlocksZKT was released by its own constructor\n"},
      {plugin(ZKT_FIXTURE("hostile_plugin")) + "call --json new CtorUnlocksZKT", 3, "null\n",
       "fault: object of class CtorUnlocksZKT was released by its own constructor\n"},
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call \"new NoSuchClassZKT\"", 2, "", "zkthost: no class named NoSuchClassZKT\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    // Comparing two booleans ties the usage text to status 2 in both directions: it must appear
    // there and must not appear beside a fault.
    EXPECT_EQ(r.err.find("usage:") == std::string::npos, c.status != 2) << c.args << "\n" << r.err;
  }
}

// Each row is a mistake of the caller, not of the plug-in, so it must end with status 2, a message
// after the zkthost: prefix and an empty standard output. The files it needs are a FIFO and one
// sparse file of 2 GiB.
TEST(Zkthost, BadUsageIsExplainedWithExitStatusTwo) {
  TempFolder scratch;
  // Opening a FIFO for reading normally waits for a writer, and none comes here. A zkthost that
  // opened it like a file would hang the test instead of reporting bad usage.
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  // Larger than the host's 32-bit sizes, without taking the disk space.
  ASSERT_EQ(truncate((scratch / "big", std::ofstream(scratch / "big").close(), scratch / "big").c_str(),
                     off_t(1) << 31),
            0);
  struct Case {
    std::string args;
    const char *message;
  };
  // Range rows sit one step outside a limit: 2147483648 is the largest Integer plus one,
  // 4294967296 is 2 to the 32nd, and 0x8000000000000000 is the largest Int64 plus one. 1e39 fits a
  // Double but not a Single, whose largest value is about 3.4e38. For a class's method the first
  // word is the object and is not counted, so FolderItem.DisplayPathZKT /tmp a b has 2 arguments.
  // The word " 5" keeps its blank, hence two blanks in its message.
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
      {"call StringFromOSTypeZKT 1.5", "not a number: 1.5"},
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
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    // The prefix has to stand at the very start, so that a message can be told from other
    // programs' output in a pipeline.
    EXPECT_EQ(r.err.find("zkthost: "), 0u) << c.args << "\n" << r.err;
    // Rows hold only the telling part of a message; the usage text that follows it is checked
    // once, below.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // A mistake gets the command forms and a pointer to the help, not the whole help.
  CommandOutcome r = zkthost("call GetHash32ZKT a b");
  // The text runs across a line break on purpose: the method's full signature must be followed
  // directly by the usage lines.
  EXPECT_EQ(r.err.find("zkthost: GetHash32ZKT(s as string) as UInt32 takes 1 argument, 2 given\nusage: zkthost"), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Run zkthost --help"), std::string::npos) << r.err;
  // The exit statuses are listed only in the help, so their heading shows whether the whole help
  // was printed by mistake.
  EXPECT_EQ(r.err.find("Exit status:"), std::string::npos) << r.err;
}

TEST(Zkthost, AFileThatCannotBeOpenedIsBadUsage) {
  // Permissions keep the superuser out only without the capabilities that override them; so
  // under the superuser zkthost runs without them (and still reaches a build folder that only
  // the superuser may enter).
  const std::string as = geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all " : "";
  TempFolder scratch;
  // The stream is a temporary and closes the file at the end of this statement, before its mode is
  // changed and zkthost opens it.
  std::ofstream(scratch / "secret") << "abc";
  struct Case {
    mode_t mode;
    int status;
    std::string out;
    std::string err;
  };
  // The readable case shows that only the file's own mode stands in the way.
  const Case cases[] = {
      {0644, 0, "4915\n", ""},
      {0, 2, "", "cannot read " + scratch / "secret" + ": Permission denied"},
  };
  for (const Case &c : cases) {
    // Set for every row, because the rows share one file. With mode 0 nobody has read permission,
    // the owner included.
    ASSERT_EQ(chmod((scratch / "secret").c_str(), c.mode), 0);
    // When as is not empty, setpriv starts zkthost with two capabilities taken out of the bounding
    // set and no inheritable ones, so a program run by the superuser does not get them back on
    // exec.
    CommandOutcome r = runCommand(as + ZKT_HOST_COMMAND + " call GetHash32ZKT @" + scratch / "secret");
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.mode;
    // An empty expectation cannot go through find(), which finds an empty string in any text, so
    // the readable case compares the whole of standard error.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.mode;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.mode << "\n" << r.err;
    }
  }
}

// A plug-in that does not load ends with status 1, unlike an unreadable argument file or script,
// which ends with 2. The messages name the path and the kind of thing found there.
TEST(Zkthost, APluginThatCannotBeLoadedOrRegistersNothingFailsCleanly) {
  TempFolder scratch;
  // Without a writer at the other end, a plain open for reading would block, so the kind of file
  // must be found out first.
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string plugin;
    std::string message;
  };
  // The folder row uses the scratch folder itself. The last row names a module that does load but
  // registers nothing, so the check has to come after loading it.
  const Case cases[] = {
      {"/nonexistent/plugin.so", "zkthost: cannot read /nonexistent/plugin.so: No such file or directory\n"},
      {scratch.path(), "zkthost: " + scratch.path() + " is not a regular file (a folder)\n"},
      {"/dev/zero", "zkthost: /dev/zero is not a regular file (a device)\n"},
      {scratch / "fifo", "zkthost: " + scratch / "fifo" + " is not a regular file (a FIFO)\n"},
      {ZKT_FIXTURE("empty_plugin"), std::string("zkthost: ") + ZKT_FIXTURE("empty_plugin") + " registered nothing\n"},
  };
  for (const Case &c : cases) {
    // The temporary folder is the scratch folder, so that a copy left behind would be seen.
    CommandOutcome r = runCommand("TMPDIR=" + scratch.path() + " " + ZKT_HOST_COMMAND + " --plugin " + c.plugin + " describe");
    EXPECT_EQ(r.status, 1) << c.plugin << "\n" << r.err;
    // Full equality also shows that no usage text follows, as it would after bad usage.
    EXPECT_EQ(r.err, c.message) << c.plugin;
    EXPECT_EQ(r.out, "") << c.plugin;
  }
  size_t left = 0;
  // Each comparison adds 0 or 1, so every entry except the FIFO made above is counted, whatever
  // its name.
  for (auto &entry : std::filesystem::directory_iterator(scratch.path())) left += entry.path().filename() != "fifo";
  EXPECT_EQ(left, 0u) << "nothing left in the temporary folder";
}

// A program that ignores failed writes would lose its output and still end with 0. The commands
// cover plain text, JSON, a call's result and the help.
TEST(Zkthost, AnOutputThatCannotBeWrittenIsReported) {
  const char *commands[] = {"describe", "describe --json", "call GetHash32ZKT abc", "--help"};
  for (const char *command : commands) {
    // Writes to /dev/full fail as if the disk had no space. Only standard output is redirected, so
    // the message still arrives on standard error.
    CommandOutcome r = zkthost(std::string(command) + " >/dev/full");
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err.find("zkthost: cannot write the output"), 0u) << command << "\n" << r.err;
  }
}

// A by-reference argument is both input and output: the value given on the command line goes in,
// and the value the method left behind is shown after the result, even though no variable holds
// it.
TEST(Zkthost, ByReferenceArgumentsShowTheirFinalValues) {
  struct Case {
    std::string args;
    const char *out;
  };
  // In x plus y z the blank is the byte 20, so the result is 78 79 20 7a with length 4. In JSON a
  // call with by-reference parameters wraps its value in result and lists the parameters under
  // byref by their declared names. Starting from nil works like starting from an empty string.
  const Case cases[] = {
      {"call AppendZKT x 'y z'", "4\ns = xy z\n"},
      {"call --json AppendZKT x 'y z'",
       "{\"result\": 4, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"7879207a\", \"text\": \"xy z\"}}}\n"},
      {"call AppendZKT nil hex:41", "1\ns = A\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(plugin(ZKT_FIXTURE("misbehaving_plugin")) + c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // A method that stores a new string without giving up the old one leaks it.
  CommandOutcome r = zkthost(plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call AppendKeepingOldZKT old x");
  // The printed value is correct, so the status alone tells a caller that the reference to old was
  // never given up.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "s = new\n");
  EXPECT_EQ(r.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

namespace {

// Runs a script with the given plug-in (the real one when none).
CommandOutcome runScript(const TempFolder &scratch, const std::string &script, const std::string &options = "",
                         const char *module = nullptr) {
  // Each call overwrites the one script file in the folder. The temporary stream closes it at the
  // end of the statement, before the command reads it.
  std::ofstream(scratch / "script") << script;
  // options is pasted directly before the path, so a caller must end it with a blank, as in
  // "--json ". Joining the path with / happens before the additions.
  return zkthost((module ? plugin(module) : std::string()) + "run " + options + scratch / "script");
}

}  // namespace

// One process runs the entire script, so a variable can carry a string, a memory block or an
// object from one call to the next. Results are labelled with the line that produced them.
TEST(ZkthostRun, CallsShareOneHostAndPassValuesOn) {
  TempFolder scratch;
  // Blank lines and comments count towards the numbers, so the first result has label 2. set and
  // calls without a result print nothing, which is why 7 and 8 are missing below. Quotes can stand
  // inside a word: a' 'b is the same word as 'a b', and the code pads both forms to the same 4
  // bytes. The final call has no line break after it and must still run.
  const std::string script =
      "# strings and memory blocks in one host\n"
      "s = StringFromOSTypeZKT 0x54455854\n"
      "b = StringToMemoryBlockZKT $s\n"
      "\n"
      "   # an indented comment, whose words may hold what a call's may not: it's \"\n"
      "MemoryBlockToStringZKT $b\n"
      "set tag 0x100\n"
      "SetEncodingOfStringZKT $s $tag\n"
      "GetEncodingOfStringZKT $s\n"
      "OSTypeFromStringZKT 'a b '\n"
      "OSTypeFromStringZKT \"it's\"\n"
      "OSTypeFromStringZKT a' 'b\n"
      "o = new StyleDataZKT\n"
      "ObjectIsAZKT $o StyleDataZKT\n"
      "s = GetEncodingOfStringZKT $s\n"
      "GetVariantArrayUboundZKT $s";
  // The variable s changes its kind in the script: it begins as a string and ends as the number
  // 256, which is no array, so the last call answers -2.
  CommandOutcome r = runScript(scratch, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // SetEncodingOfStringZKT retags the very string in $s: the variable passes the same reference.
  EXPECT_EQ(r.out,
            // Four-character codes: 'a b ' is 0x61206220, "it's" 0x69742773; a short one is padded with blanks.
            "2: TEXT\n3: memoryblock(4) hex:54455854\n6: TEXT\n9: 256\n10: 1629512224\n11: 1769219955\n12: 1629512224\n"
            "13: StyleDataZKT {FontAvailable = false, ColorAvailable = false, Bold = false, Italic = false, "
            "Underline = false, Outline = false, Shadow = false, Condense = false, Extend = false, TextOffset = 0, "
            "TextHeight = 0, FontID = 0, FontName = nil, TextSize = 0, TextColor = 0, Red = 0, Green = 0, Blue = 0, "
            "Text = nil, Style = 0, TextLength = 0}\n"
            "14: true\n15: 256\n16: -2\n");
  // In JSON each result is an object of its own on one line, with the number as a member, so a
  // reader can take the output line by line.
  CommandOutcome json = runScript(scratch, "s = StringFromOSTypeZKT 0x54455854\nGetEncodingOfStringZKT $s\n", "--json ");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"line\": 1, \"result\": {\"encoding\": 1536, \"hex\": \"54455854\", \"text\": \"TEXT\"}}\n"
            "{\"line\": 2, \"result\": 1536}\n");
}

// A word stored by set has no type yet; the parameter it is passed to decides. Passed by
// reference, the variable takes the method's new value, and later calls continue from there.
TEST(ZkthostRun, ByReferenceVariablesAreUpdatedAndSetWordsReadByTheirParameter) {
  TempFolder scratch;
  // The variable name grows from x to xy z and then to xy z!, with lengths 4 and 5. The first
  // length is kept in n, and half of it is 2.
  const std::string script =
      "set name x\n"
      "n = AppendZKT $name 'y z'\n"
      "AppendZKT $name !\n"
      "HalfZKT $n\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(r.status, 0) << r.err;
  // $n holds the Integer 4, which a Double parameter takes.
  EXPECT_EQ(r.out, "2: 4\n2: s = xy z\n3: 5\n3: s = xy z!\n4: 2\n");
  // The label of a by-reference value is the parameter's name, s, not the script's variable name.
  // The second call sees xy, which shows that the first one's update was stored.
  CommandOutcome json = runScript(scratch, "set name x\nAppendZKT $name y\nAppendZKT $name z\n", "--json ",
                                  ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"line\": 2, \"result\": 2, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"7879\", \"text\": \"xy\"}}}\n"
            "{\"line\": 3, \"result\": 3, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"78797a\", \"text\": \"xyz\"}}}\n");
}

// An exception belongs to one call and not to the script, so the calls after it still run; the
// final status 1 remembers that one occurred even though a later call succeeded.
TEST(ZkthostRun, ExceptionsArePrintedAndTheRunGoesOn) {
  TempFolder scratch;
  // The good call stands between two failing ones, to show both that the run continues and that
  // success does not reset the status.
  const std::string script = "RaiseZKT boom\nHalfZKT 3\nRaiseZKT 'and again'\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2: 1.5\n");
  EXPECT_EQ(r.err, "1: RuntimeException: boom\n3: RuntimeException: and again\n");
  // With --json the exceptions appear on standard output among the results and in the script's
  // order, whereas the text form sends them to standard error.
  CommandOutcome json = runScript(scratch, script, "--json ", ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"line\": 1, \"exception\": {\"class\": \"RuntimeException\", \"message\": \"boom\"}}\n"
            "{\"line\": 2, \"result\": 1.5}\n"
            "{\"line\": 3, \"exception\": {\"class\": \"RuntimeException\", \"message\": \"and again\"}}\n");
}

// Unlike an exception, a line that cannot be understood ends the run with status 2. Lines are
// checked as they are reached, so the results printed before it remain.
TEST(ZkthostRun, ALineThatCannotBeRunStopsTheRunWithItsNumber) {
  TempFolder scratch;
  struct Case {
    const char *line;
    const char *message;
  };
  // The rows cover lookup (methods, classes, variables), argument counts and ranges, quoting, and
  // the forms of set and assignment. A range error names the argument by position and parameter,
  // because a script line may hold several.
  const Case cases[] = {
      {"NoSuchMethodZKT", "no method named NoSuchMethodZKT"},
      {"GetHash32ZKT a b", "GetHash32ZKT(s as string) as UInt32 takes 1 argument, 2 given"},
      {"StringFromOSTypeZKT 2147483648", "argument 1 (value): 2147483648 is out of range for an Integer (32-bit)"},
      {"GetHash32ZKT $missing", "no variable named missing"},
      {"GetHash32ZKT 'open", "a ' quote is not closed"},
      {"set x", "set takes a variable name and one word"},
      {"set 1x y", "set takes a variable name and one word"},
      {"x =", "nothing to call after ="},
      {"$x = GetHash32ZKT a", "not a variable name: x"},
      {"$s", "a call starts with a method name, not $s"},
      {"new NoSuchClass", "no class named NoSuchClass"},
  };
  for (const Case &c : cases) {
    // The bad line stands between two good ones: the first must have printed its result, and the
    // third would print a hash if the run went on.
    CommandOutcome r = runScript(scratch, std::string("s = OSTypeFromStringZKT abcd\n") + c.line + "\nGetHash32ZKT abc\n");
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "1: 1633837924\n") << c.line << ": the run stops at the line (0x61626364 is 'abcd')";
    // The message has the form file:line: text, with the script's path as it was given on the
    // command line.
    EXPECT_EQ(r.err, "zkthost: " + scratch / "script" + ":2: " + c.message + "\n") << c.line;
  }
}

// What a variable holds is not a leak. The count of open references is taken only after the
// variables have been let go, so what is left over by then was lost by the plug-in.
TEST(ZkthostRun, TheLedgerIsCheckedOnceTheVariablesAreReleased) {
  TempFolder scratch;
  // Variables hold strings, objects and memory blocks to the end; releasing them balances the ledger.
  CommandOutcome kept = runScript(scratch, "a = StringToMemoryBlockZKT abc\nb = new StyleDataZKT\nc = CloneStringZKT x\n");
  EXPECT_EQ(kept.status, 0) << kept.err;
  // The second call works on the new value that the first one stored, so the variable itself stays
  // usable. Only the string old, which the first call dropped without unlocking, is left at the
  // end.
  CommandOutcome leaked = runScript(scratch, "set s old\nAppendKeepingOldZKT $s x\nAppendZKT $s !\n", "",
                                    ZKT_FIXTURE("misbehaving_plugin"));
  // A leak does not stop the script: both calls print their values and the status turns to 3 at
  // the end.
  EXPECT_EQ(leaked.status, 3);
  EXPECT_EQ(leaked.out, "2: s = new\n3: 4\n3: s = new!\n");
  EXPECT_EQ(leaked.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

// An array held in a variable whose count the plug-in raises past its element table, through a
// by-reference argument: a fault and nil, never a read past the table.
TEST(ZkthostRun, AnArrayCountRaisedPastItsTableIsAFaultAndNil) {
  TempFolder scratch;
  // The first line yields a good array with one element; the second passes it by reference to the
  // method that damages it.
  std::ofstream(scratch / "script") << "a = OneStringZKT\nRaiseCountByRefZKT $a\n";
  // This wording is shared by two of the expected faults, one for reading the value back and one
  // for destroying the array.
  const std::string raised = "the count of an array was overwritten with 1048576, beyond its capacity of 8\n";
  struct Case {
    const char *json;
    const char *out;
  };
  const Case cases[] = {
      {"", "1: [kept]\n2: a = nil\n"},
      {"--json ", "{\"line\": 1, \"result\": [{\"encoding\": 65535, \"hex\": \"6b657074\", \"text\": \"kept\"}]}\n"
                  "{\"line\": 2, \"result\": null, \"byref\": {\"a\": null}}\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(plugin(ZKT_FIXTURE("hostile_plugin")) + "run " + c.json + scratch / "script");
    // Finding the damage is a fault, so the status is 3 and not the one of a crash.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The three places where the damaged record is met must each report it: taking the result,
    // taking the array over, and destroying it. The middle element is made a std::string so that
    // all three have one type for the list.
    for (const std::string &fault : {"fault: the plug-in's result: " + raised,
                                     std::string("fault: the plug-in handed over an array whose record was written over"),
                                     "fault: destroying an array: " + raised})
      EXPECT_NE(r.err.find(fault), std::string::npos) << fault << "\n" << r.err;
    // The damaged array must not be counted as a leaked one as well, which would blame the plug-in
    // twice for one mistake.
    EXPECT_EQ(r.err.find("leaked"), std::string::npos) << r.err;
  }
}

// The script is an argument of the user's, so failing to read it is status 2, as with a file given
// by @, and not status 1 as with a plug-in.
TEST(ZkthostRun, AScriptThatCannotBeReadIsBadUsage) {
  struct Case {
    std::string args;
    const char *message;
  };
  // The first two rows have too few and too many files, the others a path that does not exist and
  // one that is a folder.
  const Case cases[] = {
      {"run", "zkthost: run takes one script file\n"},
      {"run a b", "zkthost: run takes one script file\n"},
      {"run /nonexistent/script", "zkthost: cannot read /nonexistent/script: No such file or directory\n"},
      {"run /tmp", "zkthost: cannot read /tmp: not a regular file (a folder)\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Only the beginning is compared, so further text such as the usage lines may follow.
    EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message) << c.args;
  }
}

// Standard input is shared by the calls of a script, each of which goes on where the last one
// stopped reading. The order of the calls therefore matters as much as their arguments.
TEST(ZkthostRun, ConsoleClassesReadStandardInputIntoVariablesAndWriteStandardOutput) {
  TempFolder scratch;
  // The integer reads show success and failure: 12 is taken with result 1, then word is refused
  // with result 0 and value 0, and the string read after it still gets word. Once the input is
  // used up, a string read answers -1 and leaves nil, and reading a character answers -1 too.
  const std::string script =
      "set n 99\n"
      "StdinZKT.ReadInteger $n\n"
      "StdinZKT.ReadInteger $n\n"  // "word" is no number: 0, and the word stays
      "set w old\n"
      "StdinZKT.ReadString $w\n"
      "StdoutZKT.Write $w\n"
      "StdoutZKT.Write ' and more'\n"
      "StdoutZKT.Write hex:ff00\n"
      "StdoutZKT.Flush\n"
      "StdinZKT.ReadString $w\n"
      "StdinZKT.IsReady\n"
      "StdinZKT.GetCharacter\n";
  std::ofstream(scratch / "script") << script;
  // No line break follows word, so the string has to be ended by the end of the input.
  std::ofstream(scratch / "input") << "12 word";
  CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " run " + scratch / "script" + " < " +
                                scratch / "input");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Write's bytes reach the output as stored, the zero byte too, once Flush sends them on.
  const std::string written = std::string("word and more\xFF") + '\0';
  // The written bytes carry no line break of their own, so the next result, labelled 10, follows
  // directly after the zero byte.
  EXPECT_EQ(r.out, "2: 1\n2: value = 12\n3: 0\n3: value = 0\n5: 1\n5: value = word\n" + written +
                       "10: -1\n10: value = nil\n11: true\n12: -1\n");

  // Without a script there is no variable, so the 5 is only a starting value for the by-reference
  // parameter; the output must show the 12 that was read instead.
  CommandOutcome json = runCommand(std::string(ZKT_HOST_COMMAND) + " call --json StdinZKT.ReadInteger 5 < " +
                                   scratch / "input");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"result\": 1, \"byref\": {\"value\": 12}}\n");
}

namespace {

// Whether the bytes are well-formed UTF-8, as the C library's converter judges them.
bool isUTF8(const std::string &bytes) {
  // Converting to a fixed width makes the library check the sequences of the input; the converted
  // characters themselves are thrown away.
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == iconv_t(-1)) return false;
  // iconv takes a pointer to characters that are not const, hence the copy.
  std::string in = bytes;
  // One byte of input gives at most one character of 4 bytes, so the buffer cannot run short and a
  // failure is due to the input. The 4 more keep it from being empty.
  std::vector<char> out(in.size() * 4 + 4);
  char *from = in.data(), *to = out.data();
  size_t left = in.size(), room = out.size();
  size_t n = iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  // iconv reports -1 for an invalid or cut-off sequence. An empty string converts to nothing,
  // leaves nothing over and counts as UTF-8.
  return n != size_t(-1) && left == 0;
}

// Runs the command line with a standard output whose reader has gone away already.
CommandOutcome runWithClosedOutput(const std::string &commandLine) {
  // Status -1 is what a caller sees if no pipe can be made. The out member stays empty, since
  // nothing can be read from the closed pipe.
  CommandOutcome run{-1, "", ""};
  int out[2], err[2];
  if (pipe(out) != 0) return run;
  if (pipe(err) != 0) return run;
  // The reading end is closed before the fork, so no process holds it and the child's first write
  // already meets a broken pipe. Closing it later would leave a moment in which a short output
  // could still be written.
  close(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    // After these copies the child needs only the standard numbers, so the pipes' own descriptors
    // are closed before the command starts.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    // The exec in the command replaces the shell, so the process waited for is zkthost itself and
    // a signal that kills it is seen directly. The cast gives the end mark of the variable
    // argument list a pointer's type.
    execl("/bin/sh", "sh", "-c", ("exec " + commandLine).c_str(), static_cast<char *>(nullptr));
    // Reached only if the shell could not be started. _exit leaves out the cleanup of the test
    // process, whose buffered output the child has a copy of and would print again.
    _exit(127);
  }
  close(out[1]);
  // As long as the parent kept this writing end open, the read loop below would never see the end
  // of the error output.
  close(err[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, size_t(n));
  close(err[0]);
  int status = 0;
  // Waiting comes after the reading: a child with more error text than the pipe holds would
  // otherwise block while the parent waits for it.
  waitpid(pid, &status, 0);
  // A signal is turned into 128 plus its number, as shells do, so death by SIGPIPE (13) would show
  // as 141 and not be taken for status 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return run;
}

}  // namespace

// Without a bound a plug-in's list could make one result endless. The test checks the head, the
// tail and the count of what is missing, in text and in JSON.
TEST(ZkthostOutput, AListShowsAtMostTenThousandItemsAndCountsTheRest) {
  // The list claims 2147483647 items; its item method answers the index.
  CommandOutcome text = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call \"new EndlessListZKT\"");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("EndlessListZKT {Count = 2147483647} items [1, 2, 3, "), 0u) << text.out.substr(0, 200);
  // The count is the claimed length less what was shown: 2147483647 - 10000 = 2147473647.
  const std::string end = ", 9999, 10000] and 2147473647 more left out\n";
  // Must hold before the subtraction in the next check, which would wrap around for a shorter
  // output and make substr throw.
  ASSERT_GE(text.out.size(), end.size());
  EXPECT_EQ(text.out.substr(text.out.size() - end.size()), end);
  // The first item over the bound must not be printed anywhere, which the check of the tail alone
  // would not prove.
  EXPECT_EQ(text.out.find("10001"), std::string::npos);

  CommandOutcome json = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call --json \"new EndlessListZKT\"");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("{\"class\": \"EndlessListZKT\", \"properties\": {\"Count\": 2147483647}, \"items\": [1, 2, "),
            0u);
  // In JSON the number left out is a member beside the list, so the list holds items only.
  const std::string jsonEnd = ", 10000], \"itemsLeftOut\": 2147473647}\n";
  ASSERT_GE(json.out.size(), jsonEnd.size());
  EXPECT_EQ(json.out.substr(json.out.size() - jsonEnd.size()), jsonEnd);

  // The bound holds for a result as a whole: the first item of a list of lists takes what is left.
  CommandOutcome nested = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call \"new NestedListZKT\"");
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(nested.out.find("NestedListZKT {Count = 2147483647} items [EndlessListZKT {Count = 2147483647} items [1, 2, "),
            0u);
  // The inner list is itself the outer list's first item and uses up 1 of the 10000, so 9999 are
  // left for its own items. The inner one leaves out 2147483647 - 9999 = 2147473648, and the outer
  // one 2147483647 - 1 = 2147483646.
  const std::string nestedEnd = ", 9998, 9999] and 2147473648 more left out] and 2147483646 more left out\n";
  ASSERT_GE(nested.out.size(), nestedEnd.size());
  EXPECT_EQ(nested.out.substr(nested.out.size() - nestedEnd.size()), nestedEnd);

  // The bound is stated in the help.
  EXPECT_NE(zkthost("--help").out.find("at most 10000 in one\nresult"), std::string::npos);
}

// A word given for a Variant parameter gets its type from its look, and the result shows both the
// type number and the value, so that a 5 kept as text would be noticed.
TEST(ZkthostOutput, AVariantResultShowsItsValue) {
  struct Case {
    const char *args;
    const char *out;
  };
  // The rows show type 2 for a whole number, 5 for one with a fraction and 8 for text. A nil is
  // not wrapped in a Variant and prints as plain nil.
  const Case cases[] = {
      {"call EchoVariantZKT 5", "Variant {Type = 2, Value = 5}\n"},
      {"call EchoVariantZKT 1.5", "Variant {Type = 5, Value = 1.5}\n"},
      {"call EchoVariantZKT 'a b'", "Variant {Type = 8, Value = a b}\n"},
      {"call EchoVariantZKT nil", "nil\n"},
      {"call --json EchoVariantZKT x",
       "{\"class\": \"Variant\", \"properties\": {\"Type\": 8, \"Value\": "
       "{\"encoding\": 134217984, \"hex\": \"78\", \"text\": \"x\"}}}\n"},
      {"call --json EchoVariantZKT -7", "{\"class\": \"Variant\", \"properties\": {\"Type\": 2, \"Value\": -7}}\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

// Text results are one to a line, so a string that holds a line break or another control character
// is shown in quotes with escapes. Other text is printed bare.
TEST(ZkthostOutput, TextThatWouldBreakItsLineIsQuoted) {
  struct Case {
    const char *args;
    const char *out;
  };
  // A quote inside the text does no harm and leaves it bare, but one at the start would look like
  // the quoted form, so that string is quoted. Bytes that are not UTF-8 are printed as hex:, the
  // notation an argument can be given in, even if a line break is among them.
  const Case cases[] = {
      {"call CloneStringZKT hex:610a62", "\"a\\nb\"\n"},
      {"call CloneStringZKT hex:610d0962", "\"a\\r\\tb\"\n"},
      {"call CloneStringZKT hex:617f", "\"a\\u007f\"\n"},
      {"call CloneStringZKT '\"x'", "\"\\\"x\"\n"},  // a leading quote is quoted itself
      {"call CloneStringZKT 'a \"b\" c'", "a \"b\" c\n"},
      {"call CloneStringZKT 'two words'", "two words\n"},
      {"call CloneStringZKT hex:ff0a", "hex:ff0a\n"},  // not text: its bytes
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // An exception's message stays on its line of standard error too.
  CommandOutcome raised = zkthost(plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call RaiseZKT hex:610a62");
  // The message is quoted by the same rule as a result, so one exception stays one line for
  // whoever reads standard error.
  EXPECT_EQ(raised.status, 1);
  EXPECT_EQ(raised.err, "RuntimeException: \"a\\nb\"\n");
}

// JSON has to be valid UTF-8 even when a path, a string or an exception's message is not. Replaced
// bytes make the text lossy, which is why strings and such paths carry the exact bytes in hex as
// well.
TEST(ZkthostOutput, JsonIsValidUTF8AndGivesBytesExactly) {
  TempFolder scratch;
  // File names on Linux may hold any byte except a slash and zero, so a name like this can exist
  // on disk.
  const std::string leaf = "caf\xC3\xA9-\xFF.txt";  // UTF-8, then a byte that is not
  std::ofstream(scratch / leaf) << "x";
  // The first call turns the path into a reference kept in r, and the second makes a folder item
  // from it again, so the name has to survive both directions.
  std::ofstream(scratch / "script") << "r = FolderItem.FSRefZKT " << scratch / leaf << "\nNewFolderItemFSRefZKT $r\n";
  CommandOutcome path = zkthost("run --json " + scratch / "script");
  EXPECT_EQ(path.status, 0) << path.err;
  std::string hex;
  // unsigned char avoids sign extension: the byte 0xFF must print as ff, and a negative char would
  // give more digits than the buffer has room for.
  for (unsigned char c : scratch / leaf) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  // In the path the sound sequence C3 A9 stays as it is, and only the byte FF becomes U+FFFD,
  // written EF BF BD. The hex member covers the full path, folder included.
  const std::string item = "{\"line\": 2, \"result\": {\"class\": \"FolderItem\", \"path\": \"" + scratch.path() +
                           "/caf\xC3\xA9-\xEF\xBF\xBD.txt\", \"hex\": \"" + hex + "\"}}\n";
  EXPECT_NE(path.out.find(item), std::string::npos) << path.out;
  EXPECT_TRUE(isUTF8(path.out));
  // A path that is UTF-8 has no "hex".
  std::ofstream(scratch / "script2") << "r = FolderItem.FSRefZKT " << scratch.path() << "\nNewFolderItemFSRefZKT $r\n";
  CommandOutcome folder = zkthost("run --json " + scratch / "script2");
  EXPECT_NE(folder.out.find("{\"line\": 2, \"result\": {\"class\": \"FolderItem\", \"path\": \"" + scratch.path() + "\"}}\n"),
            std::string::npos)
      << folder.out;

  struct Case {
    std::string args;
    std::string out;
  };
  // Replacement goes byte by byte: in 41 ff 42 only the middle byte changes, while ed a0 80, a
  // surrogate written in UTF-8's manner and not valid there, gives three marks. c3a9 is decoded as
  // text although it is untagged. The literal is split before B, which would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      // Untagged and UTF-8-tagged bytes: U+FFFD for each byte that is not part of UTF-8.
      {"call --json CloneStringZKT hex:41ff42", "{\"encoding\": 65535, \"hex\": \"41ff42\", \"text\": \"A\xEF\xBF\xBD" "B\"}\n"},
      {"call --json CloneStringZKT hex@0x08000100:eda080", "{\"encoding\": 134217984, \"hex\": \"eda080\", "
                                                          "\"text\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
      {"call --json CloneStringZKT hex:c3a9", "{\"encoding\": 65535, \"hex\": \"c3a9\", \"text\": \"\xC3\xA9\"}\n"},
      // A plug-in's message.
      {plugin(ZKT_FIXTURE("misbehaving_plugin")) + "call --json RaiseZKT hex:6fff6b",
       "{\"exception\": {\"class\": \"RuntimeException\", \"message\": \"o\xEF\xBF\xBDk\"}}\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    // Checked by an independent converter, so the expected text in the table need not be trusted
    // on this point.
    EXPECT_TRUE(isUTF8(r.out)) << c.args;
  }
}

TEST(ZkthostOutput, ALargeMemoryBlockIsWrittenWithoutCopiesOfIt) {
  // 128 MiB of block, 256 MiB of hexadecimal digits: printing must not hold the digits, or a
  // copy of the block, in memory at once.
  const long size = 128L << 20;
  // The address sanitizer keeps freed memory aside for a while; here that would count as held.
  CommandOutcome r = runCommand("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" " +
                                std::string(ZKT_HOST_COMMAND) + " call CloneMemoryBlockWithLengthZKT hex:41 " +
                                std::to_string(size) + " | { head -c 32; echo; wc -c; }");
  // A pipeline has the status of its last command, so this is the status of the counting side.
  ASSERT_EQ(r.status, 0) << r.err;
  // The prefix has 27 characters, so 5 digits, 41000, fall into the first 32. The entire output is
  // 27 + 268435456 digits + 1 line break = 268435484 bytes, and wc must count the 268435452 that
  // remain.
  const std::string prefix = "memoryblock(" + std::to_string(size) + ") hex:";
  // The first 32 bytes, then the count of the rest.
  EXPECT_EQ(r.out, (prefix + "41000000000000000000000000000000").substr(0, 32) + "\n" +
                       std::to_string(prefix.size() + 2 * size + 1 - 32) + "\n");
  struct rusage usage {};
  // RUSAGE_CHILDREN covers the children already waited for, and its peak is that of the largest
  // one, not a sum. Runs of earlier tests in the same process therefore count too.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives the peak in KiB.
  const long peakMiB = usage.ru_maxrss / 1024;
  // The block itself needs 128 MiB, and 96 more are allowed for the rest of the process. A second
  // copy of the block or its 256 MiB of digits would go past the 224.
  EXPECT_LT(peakMiB, 128 + 96) << "peak resident size of zkthost in MiB";
}

// Writing to a pipe without a reader raises SIGPIPE, which ends a program silently by default. The
// expected status 1 and message show that zkthost turns it into an ordinary write error.
TEST(ZkthostOutput, AClosedOutputIsReportedByEveryCommand) {
  TempFolder scratch;
  std::ofstream(scratch / "script") << "GetHash32ZKT abc\nGetHash32ZKT abc\n";
  // Each command has its own way of printing, the forms of help and version included, so each is
  // tried. Most of these outputs are short, and the error may come up only when the buffer is
  // flushed at the end.
  const std::string commands[] = {
      "describe",
      "describe --json",
      "call GetHash32ZKT abc",
      "call --json \"new StyleDataListZKT\"",
      "run " + scratch / "script",
      "validate --json",
      "--help",
      "help run",
      "call --help",
      "--version",
  };
  for (const std::string &command : commands) {
    CommandOutcome r = runWithClosedOutput(std::string(ZKT_HOST_COMMAND) + " " + command);
    // A process killed by the signal would be reported as 141 here.
    EXPECT_EQ(r.status, 1) << command << "\n" << r.err;
    EXPECT_NE(r.err.find("zkthost: cannot write the output"), std::string::npos) << command << "\n" << r.err;
  }
}

// Members are reached as $VAR.NAME: alone on a line they are read or called, after set they are
// written, and as an argument their value is passed on.
TEST(ZkthostRun, MembersOfHeldObjectsAreReadWrittenAndCalled) {
  TempFolder scratch;
  // The colour values show the scaling. 0x12 in TextColor reads as Red 0x1212, which is 4626, so 8
  // bits widen by repeating the byte. The other way only the upper byte is kept: Red 65535 gives
  // 0xFF0000, which is 16711680, and Green 0xABCD adds 0xAB00, giving 16755456. Text set to abcd
  // has the length 4, and a variable can supply a property's value, as word does for Blue.
  const std::string script =
      "l = new StyleDataListZKT\n"
      "$l.Count\n"
      "$l.Style 3\n"  // outside 1..Count: nil
      "r = new StyleDataZKT\n"
      "set $r.TextColor 0x123456\n"
      "$r.Red\n"
      "$r.Green\n"
      "$r.Blue\n"
      "$r.ColorAvailable\n"
      "set $r.Text abcd\n"
      "OSTypeFromStringZKT $r.Text\n"
      "t = $r.TextLength\n"
      "GetVariantArrayUboundZKT $t\n"  // $t holds the Integer 4, not an array: -2
      "set $r.Text hex:610a62\n"
      "$r.Text\n"
      "s = new StyleDataZKT\n"
      "set $s.Red 65535\n"
      "$s.TextColor\n"
      "set $s.Green 0xABCD\n"
      "$s.TextColor\n"
      "set word 0x10\n"
      "set $s.Blue $word\n"
      "$s.Blue\n"
      "set $s.Bold true\n"
      "$s.Bold\n";
  CommandOutcome r = runScript(scratch, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The new objects' lines aside, one line per read or call.
  std::string shown;
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    const std::string line = r.out.substr(start, end - start);
    // The lines that print a whole new object are left out, since their long property lists are
    // checked in another test. Their labels 1, 4 and 16 are therefore missing below.
    if (line.find(": StyleData") == std::string::npos) shown += line + "\n";
    start = end + 1;
  }
  EXPECT_EQ(shown, "2: 0\n3: nil\n6: 4626\n7: 13364\n8: 22102\n9: true\n11: 1633837924\n12: 4\n13: -2\n15: \"a\\nb\"\n"
                   "18: 16711680\n20: 16755456\n23: 16\n25: true\n");
  // A property without a setter is not written.
  CommandOutcome readOnly = runScript(scratch, "r = new StyleDataZKT\nset $r.TextLength 3\n");
  // A write that is refused is a mistake in the script, so it stops the run with status 2 like any
  // other bad line.
  EXPECT_EQ(readOnly.status, 2);
  EXPECT_EQ(readOnly.err, "zkthost: " + scratch / "script" + ":2: property TextLength is read-only\n");
}

// Works on a class whose property is a plain field, so a wrong result points to member access
// itself and not to a getter or setter.
TEST(ZkthostRun, MembersOfAFixtureObjectAndTheirErrors) {
  TempFolder scratch;
  // A field property written and read back, and its value passed on.
  CommandOutcome ok = runScript(scratch, "o = new FirstZKT\nset $o.Value -5\n$o.Value\nHalfZKT $o.Value\n", "--json ",
                                ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\"line\": 1, \"result\": {\"class\": \"FirstZKT\", \"properties\": {\"Value\": 0}}}\n"
            "{\"line\": 3, \"result\": -5}\n{\"line\": 4, \"result\": -2.5}\n");
  struct Case {
    const char *line;
    const char *message;
  };
  // Which kind of member a message names depends on the position: alone on a line an unknown name
  // is reported as a method, but after set or as an argument as a property. With an argument,
  // $o.Value 1 can only be a method call, so the existing property does not help. The variable w
  // holds a word and so has no members.
  const Case cases[] = {
      {"$o.Nothing", "no method named Nothing"},
      {"set $o.Nothing 1", "no property named Nothing"},
      {"set $o.Value abc", "property Value: not a number: abc"},
      {"set $o.Value 2147483648", "property Value: 2147483648 is out of range for an Integer (32-bit)"},
      {"$o.Value 1", "no method named Value"},
      {"HalfZKT $o.Nothing", "no property named Nothing"},
      {"$missing.Value", "no variable named missing"},
      {"$w.Value", "w holds no object, so it has no member Value"},
      {"$o.", "not a variable or member name: $o."},
      {"$o.Value.x", "not a variable or member name: $o.Value.x"},
      {"set $o 1", "set takes a variable name without $, or $VAR.PROPERTY"},
  };
  for (const Case &c : cases) {
    // Two good lines come first, so the expected number is 3. The set line prints nothing, which
    // leaves the new object's line as the only output.
    CommandOutcome r =
        runScript(scratch, std::string("o = new FirstZKT\nset w word\n") + c.line + "\nHalfZKT 1\n", "", ZKT_FIXTURE("misbehaving_plugin"));
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "1: FirstZKT {Value = 0}\n") << c.line;
    EXPECT_EQ(r.err, "zkthost: " + scratch / "script" + ":3: " + c.message + "\n") << c.line;
  }
}

// A C string ends at a zero byte, so such a word could be cut short and the call made with
// something other than what the script says. The line is refused instead.
TEST(ZkthostRun, AZeroByteInAWordIsBadUsage) {
  TempFolder scratch;
  // The lengths are given because a conversion from the literal would stop at the zero byte. They
  // count it and what follows: GetHash32ZKT, a blank, a, the zero byte and b make 16. The 9 of the
  // last row takes in the literal's own end mark too, so that line ends in two zero bytes.
  const std::string lines[] = {std::string("GetHash32ZKT a\0b", 16), std::string("GetHash32ZKT 'a\0b'", 18),
                               std::string("FolderItem.DisplayPathZKT /etc/passwd\0junk", 42),
                               std::string("set x a\0", 9)};
  for (const std::string &line : lines) {
    CommandOutcome r = runScript(scratch, "GetHash32ZKT abc\n" + line + "\nGetHash32ZKT abc\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "1: 4915\n");
    // rfind() with position 0 can match only at the start, so this tests a prefix without
    // searching the rest.
    EXPECT_EQ(r.err.rfind("zkthost: " + scratch / "script" + ":2: a word holds a NUL byte: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\\0"), std::string::npos) << "the byte is shown, not written raw: " << r.err;
  }
  // In a comment it is only text.
  CommandOutcome comment = runScript(scratch, std::string("# a\0b\nGetHash32ZKT abc\n", 23));
  // The comment is skipped before its words are examined, and the call on the next line still has
  // the number 2.
  EXPECT_EQ(comment.status, 0) << comment.err;
  EXPECT_EQ(comment.out, "2: 4915\n");
}

// A single dash in place of the file reads the script from standard input, which lets another
// program produce it.
TEST(ZkthostRun, TheScriptCanComeFromStandardInput) {
  // The doubled backslashes reach printf as \n, which it turns into line breaks. The single quotes
  // keep the shell from replacing $s, which belongs to the script.
  CommandOutcome r = runCommand("printf 's = StringFromOSTypeZKT 0x54455854\\nOSTypeFromStringZKT $s\\n' | " +
                                std::string(ZKT_HOST_COMMAND) + " run -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1: TEXT\n2: 1413830740\n");
  CommandOutcome bad = runCommand("printf 'GetHash32ZKT abc\\nNoSuchZKT\\n' | " + std::string(ZKT_HOST_COMMAND) + " run -");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "1: 4915\n");
  // With no path to show, the message names standard input in the place of the file.
  EXPECT_EQ(bad.err, "zkthost: standard input:2: no method named NoSuchZKT\n");
  CommandOutcome empty = runCommand(std::string(ZKT_HOST_COMMAND) + " run - </dev/null");
  // A script without calls is valid: nothing is printed and nothing has failed.
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// The dynamic loader looks up a name without a slash on its search path and not in the working
// directory. The test gives both places a file of one name, so the result tells which was loaded.
TEST(Zkthost, APluginNameWithoutASlashIsAFileInTheWorkingDirectory) {
  TempFolder scratch;
  ASSERT_EQ(mkdir((scratch / "lib").c_str(), 0700), 0);
  std::filesystem::copy_file(ZKT_PLUGIN_MODULE, scratch / "copy.so");
  // A plug-in of the same name on the library search path, which registers nothing.
  std::filesystem::copy_file(ZKT_FIXTURE("empty_plugin"), scratch / "lib/copy.so");
  // LD_LIBRARY_PATH is set for the zkthost process alone. It offers the decoy, which would end the
  // run with a complaint that it registered nothing.
  const std::string inScratch = "cd " + scratch.path() + " && LD_LIBRARY_PATH=" + scratch / "lib" + " ";
  CommandOutcome r = runCommand(inScratch + ZKT_HOST_COMMAND + " --plugin copy.so call GetHash32ZKT abc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4915\n");
  // Only the search path holds other.so: it is not found.
  std::filesystem::copy_file(ZKT_PLUGIN_MODULE, scratch / "lib/other.so");
  CommandOutcome missing = runCommand(inScratch + ZKT_HOST_COMMAND + " --plugin other.so describe");
  // Status 1 is that of a plug-in that cannot be loaded; loading the copy from the search path
  // would have given 0 and a description.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("other.so"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

// Without --plugin, zkthost loads the plug-in beside itself however it was started: by its full
// path, by a path relative to the working directory, through the search path or a symbolic
// link in another folder. validate names the plug-in it found.
TEST(Zkthost, TheDefaultPluginIsTheOneBesideZkthostHoweverItIsStarted) {
  TempFolder scratch;
  const std::filesystem::path program(ZKT_HOST_COMMAND);
  const std::string folder = program.parent_path().string(), name = program.filename().string();
  // The link lies in a folder without a plug-in, so zkthost has to follow it to its own file
  // before looking beside itself.
  std::filesystem::create_symlink(program, scratch / "linked");
  // The relative start goes to the folder above the program's and names it by folder and file. The
  // search path start puts the program's folder first, so that no other zkthost is found. The link
  // is started from /, so the working directory cannot help.
  const std::string starts[] = {
      program.string(),
      "cd " + program.parent_path().parent_path().string() + " && " + program.parent_path().filename().string() + "/" + name,
      "cd " + scratch.path() + " && PATH=" + folder + ":$PATH " + name,
      "cd / && " + scratch / "linked",
  };
  // The path is resolved to its canonical form because every way of starting must lead to one and
  // the same name.
  const std::string expected = "validating " + std::filesystem::canonical(ZKT_PLUGIN_MODULE).string() + "\n";
  for (const std::string &start : starts) {
    CommandOutcome r = runCommand(start + " validate");
    EXPECT_EQ(r.status, 0) << start << "\n" << r.err;
    // Takes the first line with its line break. If there is none, npos + 1 wraps to 0 and the
    // empty string fails the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), expected) << start;
  }
}

// The chosen version is shown directly after the plug-in's own, and strings must be read correctly
// under each choice.
TEST(Zkthost, TheHostVersionInUseIsChosenAndShown) {
  struct Case {
    const char *option;
    const char *text;
    const char *json;
  };
  // The first row leaves the option out and shows the default, 2013. Fractions are printed as
  // given, without rounding, as 2012.125 shows. The word none is text in one form and null, not a
  // string, in the other. Each option ends with a blank because the command is appended to it.
  const Case cases[] = {
      {"", "host version: 2013\n", "\"hostVersion\": 2013, "},
      {"--host-version 2012.5 ", "host version: 2012.5\n", "\"hostVersion\": 2012.5, "},
      {"--host-version 2011 ", "host version: 2011\n", "\"hostVersion\": 2011, "},
      {"--host-version 2012.125 ", "host version: 2012.125\n", "\"hostVersion\": 2012.125, "},
      {"--host-version none ", "host version: none\n", "\"hostVersion\": null, "},
  };
  for (const Case &c : cases) {
    CommandOutcome text = zkthost(std::string(c.option) + "describe");
    EXPECT_EQ(text.status, 0) << c.option << text.err;
    EXPECT_EQ(text.out.find(std::string("plug-in version: 9\n") + c.text), 0u) << c.option << "\n" << text.out.substr(0, 80);
    CommandOutcome json = zkthost(std::string(c.option) + "describe --json");
    EXPECT_EQ(json.out.find(std::string("{\"version\": 9, ") + c.json), 0u) << c.option;
    // Every route of reading a string gives the same bytes: the hash of "abc", and a view of
    // UTF-16 text read through the host's conversion.
    CommandOutcome hash = zkthost(std::string(c.option) + "call GetHash32ZKT abc");
    EXPECT_EQ(hash.out, "4915\n") << c.option << hash.err;
    // The bytes are ABCD in UTF-16 with the low byte first. Converted properly they give the code
    // 0x41424344, which is 1094861636; taken as they stand, the first four would be 41 00 42 00.
    CommandOutcome ostype = zkthost(std::string(c.option) + "call OSTypeFromStringZKT hex@0x100:4100420043004400");
    EXPECT_EQ(ostype.out, "1094861636\n") << c.option << ostype.err;
  }
  // describe is appended to each row, so the first one tries to use that word as the version. A
  // trailing point, a sign and an exponent are refused although a general number reader would take
  // them. The last row gives a version to validate, whose usage line has no such option.
  const char *bad[] = {"--host-version", "--host-version abc", "--host-version 2012.", "--host-version -1",
                       "--host-version 1e3", "--host-version 2013 validate"};
  for (const char *option : bad) {
    CommandOutcome r = zkthost(std::string(option) + " describe");
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err.find("zkthost: "), 0u) << option << r.err;
  }
}

// Help can be asked for as help COMMAND, COMMAND --help or COMMAND -h, and each must print to
// standard output with status 0, unlike the usage text after a mistake.
TEST(Zkthost, EachCommandHasItsOwnHelpAndTheVersionIsTheProjects) {
  struct Case {
    const char *args;
    const char *start;
    const char *holds;
  };
  // Each row gives the exact beginning and one phrase from further down, so the wording between
  // them can change freely.
  const Case cases[] = {
      {"help call", "usage: zkthost [OPTION...] call [--json] NAME [ARG...]\n", "hex@TAG:BYTES"},
      {"call --help", "usage: zkthost [OPTION...] call [--json] NAME [ARG...]\n", "Exit status:"},
      {"run -h", "usage: zkthost [OPTION...] run [--json] FILE\n", "$VAR.PROPERTY"},
      {"help describe", "usage: zkthost [OPTION...] describe [--json]\n", "host version"},
      {"validate --help",
       "usage: zkthost [--plugin PATH] validate [--json] [--verbose]\n"
       "               [--fuzz SECONDS [--seed N] [--fuzz-skip NAME]...] [PLUGIN]\n",
       "child process"},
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
  CommandOutcome version = zkthost("--version");
  EXPECT_EQ(version.status, 0);
  // The expected number is a macro supplied from outside this code, so a new version needs no
  // change here.
  EXPECT_EQ(version.out, std::string("zkthost ") + ZKT_PROJECT_VERSION + "\n");
  CommandOutcome unknown = zkthost("help frobnicate");
  // Asking for help on a command that does not exist is bad usage, with the message used for
  // running it.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.find("zkthost: unknown command frobnicate\n"), 0u) << unknown.err;
}

// An object the host has no memory for is not shown as nil with exit status 0.
TEST(Zkthost, AnObjectNoMemoryHoldsIsOutOfMemoryNotNil) {
#ifdef ZKT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit this test sets";
#endif
  ZKT_SKIP_UNDER_EMULATION("room for its own guest address space within the memory limit this test sets");
  // 262144 KiB are 256 MiB, a quarter of the GiB that the class's name speaks of. The limit
  // belongs to the shell started for this command, so later tests are not affected.
  CommandOutcome r = runCommand("ulimit -v 262144 && " + std::string(ZKT_HOST_COMMAND) + " " +
                                plugin(ZKT_FIXTURE("hostile_plugin")) + "call \"new GibibyteZKT\"");
  EXPECT_EQ(r.status, 1) << r.err;
  // The exact text also rules out the unknown-class message and a list of faults.
  EXPECT_EQ(r.err, "zkthost: out of memory\n");
  EXPECT_EQ(r.out, "");
}

TEST(Zkthost, MemoryThatRunsOutIsReportedWithExitStatusOne) {
#ifdef ZKT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit this test sets";
#endif
  ZKT_SKIP_UNDER_EMULATION("room for its own guest address space within the memory limit this test sets");
  TempFolder scratch;
  // A file of 1 GiB that takes no disk space, read whole into a process allowed 256 MiB.
  ASSERT_EQ(truncate((std::ofstream(scratch / "big").close(), scratch / "big").c_str(), off_t(1) << 30), 0);
  // The file is under the host's limit of 2147483647 bytes, so it is not refused as bad usage; it
  // is the memory for its bytes that cannot be had.
  CommandOutcome r = runCommand("ulimit -v 262144 && " + std::string(ZKT_HOST_COMMAND) + " call GetHash32ZKT @" +
                                scratch / "big");
  // Status 1 and not 2: the command line is correct, and with more memory the call could succeed.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "zkthost: out of memory\n");
  EXPECT_EQ(r.out, "");
}
