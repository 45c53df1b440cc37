// zkthost call as a user runs it: results printed by their declared types, exit statuses, and
// what becomes of memory that runs out.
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
#include "tests/support/emulation.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

// Starts the zkthost command for table rows as a shell user would, and compares its exit status,
// standard output and standard error with fixed text. A row is a command line: plugin() puts a
// --plugin option in front where a fixture's methods are needed, and rows without it use the
// default plug-in. Every run is a process of its own, so no row depends on what an earlier one
// did. The last three tests add a limit on address space or files in a TempFolder, to reach
// exhausted memory and arguments read from a file.
TEST(Zkthost, CallsPrintResultsByTheirDeclaredTypes) {
  struct Case {
    std::string args;
    const char *output;
  };
  // Several expected numbers can be checked by hand. 32 is 0x20, the bit that separates lower from
  // upper case in ASCII, so abc (61 62 63) becomes 41 42 43. The code of ab is 0x61622020, filled
  // up with two blanks, which is 1633820704. For the array bound, int:1,2,3 has the last index 2,
  // while -2 answers a value that is no array and -3 answers nil.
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
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.output) << c.args;
    // A fault or leak would be listed on standard error even if the printed value were right, so
    // it must stay empty.
    EXPECT_EQ(r.err, "") << c.args;
  }
  // An Integer argument's bits arrive as given, the sign bit included.
  struct Bits {
    const char *value;
    const char *hex;
  };
  // Signed decimal and signed hexadecimal are both taken, and the 32-bit pattern is what counts:
  // -0x1 is minus one, ffffffff in two's complement, and -2147483648 is the sign bit alone,
  // 80000000.
  const Bits bits[] = {{"-2147483648", "80000000"}, {"+0x7FFFFFFF", "7fffffff"}, {"-0x1", "ffffffff"}};
  for (const Bits &b : bits) {
    CommandOutcome r = zkthost(std::string("call --json StringFromOSTypeZKT ") + b.value);
    EXPECT_EQ(r.status, 0) << b.value << "\n" << r.err;
    // Only the hex member is looked for; the text member would depend on how such bytes decode.
    EXPECT_NE(r.out.find(std::string("\"hex\": \"") + b.hex + "\""), std::string::npos) << b.value << "\n" << r.out;
  }
}

TEST(Zkthost, StringsCarryTheEncodingTheyAreGivenWith) {
  struct Case {
    const char *args;
    const char *output;
  };
  // Tags print in decimal: 134217984 is 0x08000100 and 65535 is 0xFFFF. The tag in hex@TAG:BYTES
  // may be decimal or hexadecimal, and it is kept even when no bytes follow, as hex@0xFFFFFFFF:
  // shows.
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

TEST(Zkthost, ExitStatusTellsExceptionsAndHostFaultsApart) {
  struct Case {
    std::string args;
    int status;
    const char *out;
    const char *err;
  };
  // An exception gives status 1 and a fault or leak gives 3. The exception's line goes to standard
  // error in both forms, and --json adds an object on standard output. A fault does not suppress
  // the value: SelfKeepingZKT is printed and the status is still 3.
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
    // Both sides are booleans, so the usage text must appear with status 2 and must be missing
    // with status 3.
    EXPECT_EQ(r.err.find("usage:") == std::string::npos, c.status != 2) << c.args << "\n" << r.err;
  }
}

TEST(Zkthost, ByReferenceArgumentsShowTheirFinalValues) {
  struct Case {
    std::string args;
    const char *out;
  };
  // The single quotes keep y z one word for the shell, so appending it to x gives the 4 bytes 78
  // 79 20 7a. The call's own result is printed first, then the by-reference parameter under its
  // declared name, s. A nil start acts as an empty string, hence the length 1.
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
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "s = new\n");
  EXPECT_EQ(r.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

// An object the host has no memory for is not shown as nil with exit status 0.
TEST(Zkthost, AnObjectNoMemoryHoldsIsOutOfMemoryNotNil) {
#ifdef ZKT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit this test sets";
#endif
  ZKT_SKIP_UNDER_EMULATION("room for its own guest address space within the memory limit this test sets");
  // ulimit -v counts in KiB, so 262144 allows 256 MiB of address space. The limit is set in the
  // shell that starts zkthost and leaves the test process alone.
  CommandOutcome r = runCommand("ulimit -v 262144 && " + std::string(ZKT_HOST_COMMAND) + " " +
                                plugin(ZKT_FIXTURE("hostile_plugin")) + "call \"new GibibyteZKT\"");
  EXPECT_EQ(r.status, 1) << r.err;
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
  // The / that joins the path binds tighter than +, so the @ is followed by the full path of the
  // file.
  CommandOutcome r = runCommand("ulimit -v 262144 && " + std::string(ZKT_HOST_COMMAND) + " call GetHash32ZKT @" +
                                scratch / "big");
  EXPECT_EQ(r.status, 1) << r.err;
  // The whole of standard error is compared: running out must end in this one message, not in a
  // signal or a second complaint.
  EXPECT_EQ(r.err, "zkthost: out of memory\n");
  EXPECT_EQ(r.out, "");
}

// A string argument given as @FILE is read straight into the string: it holds the file's bytes
// exactly, a zero byte and bytes above 0x7F among them, at sizes below and above the point from
// which a string's storage asks for huge pages, and an empty file is an empty string.
TEST(Zkthost, AStringGivenAsAFileHoldsTheFileBytesExactly) {
  TempFolder scratch;
  // The length 5 is given because the literal holds a zero byte, at which a plain conversion would
  // stop. The literal is split before c because c is a hexadecimal digit and would be taken into
  // the \xFF escape.
  const std::string shortBytes("a\0b\xFF" "c", 5);
  std::string longBytes((size_t(4) << 20) + 3, '\0');
  // The first term alone would repeat every 256 bytes and hide a misplaced block; the second
  // shifts the pattern by one every 4099 bytes. Byte 3 is 393 & 0xFF = 0x89, while byte 4099, at
  // the same place in the 256-byte cycle, is 0x8A.
  for (size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = char((i * 131 + i / 4099) & 0xFF);
  // The cast gives both list elements one pointer type, without which the loop's list could not be
  // deduced.
  for (const std::string *bytes : {&shortBytes, static_cast<const std::string *>(&longBytes)}) {
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before zkthost reads it.
    std::ofstream(scratch / "bytes", std::ios::binary | std::ios::trunc) << *bytes;
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    // Unsigned bytes keep the index in 0 to 15: 0xFF adds "ff", where a negative char would index
    // before the table.
    for (unsigned char b : *bytes) hex += {kDigits[b >> 4], kDigits[b & 15]};
    CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " call StringToMemoryBlockZKT @" + scratch / "bytes");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A plain comparison instead of EXPECT_EQ, since the long case has more than 8 million digits
    // and a failure should show 80 characters of them.
    EXPECT_TRUE(r.out == "memoryblock(" + std::to_string(bytes->size()) + ") hex:" + hex + "\n")
        << bytes->size() << " bytes: " << r.out.substr(0, 80);
  }
  // Opening and at once destroying the stream is enough to create the empty file.
  std::ofstream(scratch / "empty");
  CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " call GetHash32ZKT @" + scratch / "empty");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}
