// zkthost reads each word by the type of its parameter and passes a value held in a `run`
// variable only where it fits: what does not fit is bad usage (exit status 2), never cut.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

CommandOutcome withFixture(const std::string &args) {
  return zkthost(std::string("--plugin ") + ZKT_FIXTURE("wrong_results_plugin") + " " + args);
}

}  // namespace

TEST(ArgumentRanges, AHeldValueThatDoesNotFitItsParameterStopsTheRun) {
  struct Case {
    std::string script;
    std::string message;  // after "zkthost: FILE:2: "
  };
  const Case cases[] = {
      {"big = EchoInt64ZKT 270553174016\nEchoIntegerZKT $big\n",
       "EchoIntegerZKT: argument 1 (v): 270553174016 does not fit Integer (-2147483648 to 2147483647)"},
      {"big = EchoInt64ZKT 270553174016\nEchoUInt32ZKT $big\n",
       "EchoUInt32ZKT: argument 1 (v): 270553174016 does not fit UInt32 (0 to 4294967295)"},
      {"n = EchoIntegerZKT -1\nEchoUInt32ZKT $n\n",
       "EchoUInt32ZKT: argument 1 (v): -1 does not fit UInt32 (0 to 4294967295)"},
      {"c = EchoColorZKT 0xFFFFFFFF\nEchoIntegerZKT $c\n",
       "EchoIntegerZKT: argument 1 (v): 4294967295 does not fit Integer (-2147483648 to 2147483647)"},
      {"d = EchoDoubleZKT 1e300\nEchoSingleZKT $d\n", "EchoSingleZKT: argument 1 (v): 1e+300 does not fit Single"},
      {"d = EchoDoubleZKT 1e-300\nEchoSingleZKT $d\n", "EchoSingleZKT: argument 1 (v): 1e-300 does not fit Single"},
      {"d = EchoDoubleZKT 2.5\nEchoInt64ZKT $d\n", "EchoInt64ZKT: argument 1 (v): expected a whole number"},
  };
  for (const Case &c : cases) {
    TempFolder folder;
    const std::string script = folder.file("script", c.script);
    CommandOutcome r = withFixture("run " + script);
    EXPECT_EQ(r.status, 2) << c.script << r.out << r.err;
    EXPECT_EQ(r.err, "zkthost: " + script + ":2: " + c.message + "\n") << c.script;
  }
}

TEST(ArgumentRanges, AHeldValueThatFitsIsPassedAsItIs) {
  TempFolder folder;
  const std::string script = folder.file("script",
      "big = EchoInt64ZKT 4294967295\nEchoUInt32ZKT $big\n"
      "low = EchoInt64ZKT -2147483648\nEchoIntegerZKT $low\n"
      "d = EchoDoubleZKT 0.5\nEchoSingleZKT $d\n");
  CommandOutcome r = withFixture("run " + script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1: 4294967295\n2: 4294967295\n3: -2147483648\n4: -2147483648\n5: 0.5\n6: 0.5\n");
}

TEST(ArgumentRanges, NumberWordsAreReadInTheirTypesRange) {
  struct Case {
    std::string args;
    int status;
    std::string text;  // the output when the call is made, else a part of the message
  };
  const Case cases[] = {
      // FLT_MAX as it is usually written rounds to FLT_MAX itself.
      {"call EchoSingleZKT 3.4028235e38", 0, "3.4028234663852886e+38\n"},
      {"call EchoSingleZKT -3.4028235e38", 0, "-3.4028234663852886e+38\n"},
      {"call EchoSingleZKT 3.4028236e38", 2, "3.4028236e38 is out of range for a Single"},
      {"call EchoSingleZKT 1e39", 2, "1e39 is out of range for a Single"},
      // Underflow: a number that is not zero but would be zero in its type.
      {"call EchoSingleZKT 1e-46", 2, "1e-46 is out of range for a Single"},
      {"call EchoSingleZKT 1.5e-45", 0, "1.4012984643248171e-45\n"},
      {"call EchoDoubleZKT 1e-400", 2, "1e-400 is out of range for a Double"},
      {"call EchoDoubleZKT -1e-400", 2, "-1e-400 is out of range for a Double"},
      {"call EchoDoubleZKT 5e-324", 0, "4.9406564584124654e-324\n"},
      {"call EchoDoubleZKT 0e-999", 0, "0\n"},
      {"call EchoDoubleZKT 0.000e5", 0, "0\n"},
      {"call EchoDoubleZKT 1e999", 2, "1e999 is out of range for a Double"},
      // Integers too long for 64 bits are numbers, out of every type's range.
      {"call EchoInt64ZKT 99999999999999999999", 2, "99999999999999999999 is out of range for an Int64"},
      {"call EchoInt64ZKT -99999999999999999999", 2, "-99999999999999999999 is out of range for an Int64"},
      {"call EchoInt64ZKT 0x10000000000000000", 2, "0x10000000000000000 is out of range for an Int64"},
      {"call EchoInt64ZKT 18446744073709551615", 2, "18446744073709551615 is out of range for an Int64"},
      {"call EchoInt64ZKT -9223372036854775808", 0, "-9223372036854775808\n"},
      {"call EchoUInt32ZKT 99999999999999999999999", 2, "99999999999999999999999 is out of range for a UInt32"},
      {"call EchoColorZKT 0x100000000", 2, "0x100000000 is out of range for a Color"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = withFixture(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.status == 0)
      EXPECT_EQ(r.out, c.text) << c.args;
    else
      EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST(ArgumentRanges, AWordHoldingANulByteIsBadUsage) {
  using namespace std::string_literals;
  // Each line would name /etc/passwd, or a folder below /tmp, if the byte ended the word.
  const std::string lines[] = {
      "FolderItem.NameWithoutExtensionZKT '/etc/passwd\0junk'"s,
      "x = FolderItem.VolumeSizeZKT /tmp\0junk"s,
      "GetHash32ZKT '@/etc/passwd\0junk'"s,
      "StringToMemoryBlockZKT @/etc/passwd\0junk"s,
      "SetCurrentWorkingDirectoryZKT /tmp\0junk"s,
      "set p /etc/passwd\0junk\nFolderItem.NameExtensionZKT $p"s,
  };
  for (const std::string &line : lines) {
    TempFolder folder;
    const std::string script = folder.file("script", line + "\n");
    CommandOutcome r = zkthost("run " + script);
    EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find("a word holds a NUL byte: "), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(r.err.find("\\0junk"), std::string::npos) << "the byte is shown, not written raw: " << r.err;
  }
}

TEST(ArgumentRanges, AResultWithTheWrongContentsIsAHostFaultNotAnAbort) {
  // A block whose size word was changed is the host's block still (tests/host/record_truth_test.cpp).
  const char *methods[] = {"StringArrayHoldingObjectZKT", "IntegerArrayAsStringsZKT"};
  for (const char *method : methods) {
    CommandOutcome r = withFixture(std::string("call ") + method);
    EXPECT_EQ(r.status, 3) << method << "\n" << r.err;
    EXPECT_EQ(r.out, "nil\n") << method;
    EXPECT_NE(r.err.find("the plug-in handed over"), std::string::npos) << method << "\n" << r.err;
  }
}

// The script that showed a volume size cut to its low 32 bits. Whether the size fits depends on
// the volume, so the size the first line prints decides which outcome is right.
TEST(ArgumentRanges, AVolumeSizeIsPassedToAnIntegerOnlyWhenItFits) {
  TempFolder folder;
  const std::string script = folder.file("script", "size = FolderItem.VolumeSizeZKT /tmp\nStringFromOSTypeZKT $size\n");
  CommandOutcome r = zkthost("run " + script);
  ASSERT_EQ(r.out.rfind("1: ", 0), 0u) << r.out << r.err;
  const std::string size = r.out.substr(3, r.out.find('\n') - 3);
  ASSERT_FALSE(size.empty()) << r.err;
  if (std::stoll(size) > 2147483647) {
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, "zkthost: " + script + ":2: StringFromOSTypeZKT: argument 1 (value): " + size +
                         " does not fit Integer (-2147483648 to 2147483647)\n");
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
  }
}
