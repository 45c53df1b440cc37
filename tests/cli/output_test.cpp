// What zkthost prints: lists, variants, quoted and JSON text, large blocks, and an output that
// cannot be written.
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

// Writing to /dev/full fails with ENOSPC, the error of a full disk. The commands give long output
// as well as output as short as "4915" and a line break, so a failure that only shows when
// buffered output is flushed has to reach the exit status too.
TEST(Zkthost, AnOutputThatCannotBeWrittenIsReported) {
  const char *commands[] = {"describe", "describe --json", "call GetHash32ZKT abc", "--help"};
  for (const char *command : commands) {
    CommandOutcome r = zkthost(std::string(command) + " >/dev/full");
    EXPECT_EQ(r.status, 1) << command;
    // Position 0 means the message must open standard error; what follows it, such as a reason, is
    // left open.
    EXPECT_EQ(r.err.find("zkthost: cannot write the output"), 0u) << command << "\n" << r.err;
  }
}

// The fixture's Count is INT32_MAX and its Item returns the index it was asked for, so the printed
// numbers show which items were requested: 1 to 10000. Without the bound this call would print
// more than two thousand million items.
TEST(ZkthostOutput, AListShowsAtMostTenThousandItemsAndCountsTheRest) {
  // The list claims 2147483647 items; its item method answers the index.
  CommandOutcome text = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call \"new EndlessListZKT\"");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("EndlessListZKT {Count = 2147483647} items [1, 2, 3, "), 0u) << text.out.substr(0, 200);
  // 2147483647 claimed items less the 10000 shown leave 2147473647.
  const std::string end = ", 9999, 10000] and 2147473647 more left out\n";
  // The size is asserted first because the subtraction below is unsigned: with a shorter output it
  // would wrap round and substr would throw std::out_of_range instead of failing with a message.
  ASSERT_GE(text.out.size(), end.size());
  EXPECT_EQ(text.out.substr(text.out.size() - end.size()), end);
  EXPECT_EQ(text.out.find("10001"), std::string::npos);

  CommandOutcome json = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call --json \"new EndlessListZKT\"");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("{\"class\": \"EndlessListZKT\", \"properties\": {\"Count\": 2147483647}, \"items\": [1, 2, "),
            0u);
  // JSON carries the same remainder as a member of its own, so the items array holds nothing but
  // items.
  const std::string jsonEnd = ", 10000], \"itemsLeftOut\": 2147473647}\n";
  ASSERT_GE(json.out.size(), jsonEnd.size());
  EXPECT_EQ(json.out.substr(json.out.size() - jsonEnd.size()), jsonEnd);

  // The bound holds for a result as a whole: the first item of a list of lists takes what is left.
  CommandOutcome nested = zkthost(plugin(ZKT_FIXTURE("output_plugin")) + "call \"new NestedListZKT\"");
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(nested.out.find("NestedListZKT {Count = 2147483647} items [EndlessListZKT {Count = 2147483647} items [1, 2, "),
            0u);
  // The inner list counts as one of the 10000 items, which leaves 9999 for its own: 2147483647 -
  // 9999 = 2147473648 left out inside. The outer list has shown one item, so 2147483646 are left
  // out there.
  const std::string nestedEnd = ", 9998, 9999] and 2147473648 more left out] and 2147483646 more left out\n";
  ASSERT_GE(nested.out.size(), nestedEnd.size());
  EXPECT_EQ(nested.out.substr(nested.out.size() - nestedEnd.size()), nestedEnd);

  // The bound is stated in the help.
  EXPECT_NE(zkthost("--help").out.find("at most 10000 in one\nresult"), std::string::npos);
}

TEST(ZkthostOutput, AVariantResultShowsItsValue) {
  struct Case {
    const char *args;
    const char *out;
  };
  // The form of the word decides the variant's type: 5 gives type 2, 1.5 type 5 and other text
  // type 8. For nil the fixture gets a null pointer, skips the lock and returns it, so the answer
  // is a bare nil without a Variant around it. The encoding 134217984 is 0x08000100, the UTF-8
  // tag.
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

TEST(ZkthostOutput, TextThatWouldBreakItsLineIsQuoted) {
  struct Case {
    const char *args;
    const char *out;
  };
  // A control character anywhere, here 0a, 0d, 09 or 7f, puts the whole text in quotes with
  // escapes. A quote inside the text does not, but one at the start does, since the text could
  // otherwise be taken for a quoted one. Bytes that are not UTF-8 are shown in hexadecimal, even
  // when a line break is among them.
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
  EXPECT_EQ(raised.status, 1);
  EXPECT_EQ(raised.err, "RuntimeException: \"a\\nb\"\n");
}

TEST(ZkthostOutput, JsonIsValidUTF8AndGivesBytesExactly) {
  TempFolder scratch;
  // Linux file names are bytes without an encoding, so such a name is legal; FF occurs nowhere in
  // UTF-8.
  const std::string leaf = "caf\xC3\xA9-\xFF.txt";  // UTF-8, then a byte that is not
  std::ofstream(scratch / leaf) << "x";
  std::ofstream(scratch / "script") << "r = FolderItem.FSRefZKT " << scratch / leaf << "\nNewFolderItemFSRefZKT $r\n";
  CommandOutcome path = zkthost("run --json " + scratch / "script");
  EXPECT_EQ(path.status, 0) << path.err;
  std::string hex;
  // The loop variable is unsigned because a signed char C3 would widen to ffffffc3, of which the
  // three-byte buffer keeps only "ff". The digits cover the whole path, not just the file name.
  for (unsigned char c : scratch / leaf) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  // "path" is for reading and has U+FFFD (EF BF BD) in place of FF; "hex" keeps the bytes from
  // which the real path can be rebuilt.
  const std::string item = "{\"line\": 2, \"result\": {\"class\": \"FolderItem\", \"path\": \"" + scratch.path() +
                           "/caf\xC3\xA9-\xEF\xBF\xBD.txt\", \"hex\": \"" + hex + "\"}}\n";
  EXPECT_NE(path.out.find(item), std::string::npos) << path.out;
  EXPECT_TRUE(isUTF8(path.out));
  // A path that is UTF-8 has no "hex".
  std::ofstream(scratch / "script2") << "r = FolderItem.FSRefZKT " << scratch.path() << "\nNewFolderItemFSRefZKT $r\n";
  CommandOutcome folder = zkthost("run --json " + scratch / "script2");
  // The closing brace directly after the path is part of the searched text, so an added "hex"
  // member would make the search fail.
  EXPECT_NE(folder.out.find("{\"line\": 2, \"result\": {\"class\": \"FolderItem\", \"path\": \"" + scratch.path() + "\"}}\n"),
            std::string::npos)
      << folder.out;

  struct Case {
    std::string args;
    std::string out;
  };
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so each of its three bytes
  // becomes a U+FFFD of its own. In the first case the literal is split before "B" because B is a
  // hexadecimal digit and would be read as part of the \xBD escape.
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
  // This is the status of the shell's last pipeline member, the group with head and wc, not that
  // of zkthost; the output is judged by the byte count below.
  ASSERT_EQ(r.status, 0) << r.err;
  // For 134217728 bytes the prefix has 27 characters, so the first 32 bytes end in the digits
  // 41000. The total is 27 + 268435456 digits + 1 line break = 268435484, of which wc counts the
  // remaining 268435452.
  const std::string prefix = "memoryblock(" + std::to_string(size) + ") hex:";
  // The first 32 bytes, then the count of the rest.
  EXPECT_EQ(r.out, (prefix + "41000000000000000000000000000000").substr(0, 32) + "\n" +
                       std::to_string(prefix.size() + 2 * size + 1 - 32) + "\n");
  // RUSAGE_CHILDREN gives the peak of the largest child waited for so far, not a sum, and Linux
  // counts it in KiB. A larger child started earlier by this test process would count as well.
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  const long peakMiB = usage.ru_maxrss / 1024;
  // The block itself needs 128 MiB and 96 MiB are allowed for the rest. The limit of 224 stays
  // below the 256 MiB that either a second copy of the block or all its digits would bring.
  EXPECT_LT(peakMiB, 128 + 96) << "peak resident size of zkthost in MiB";
}

TEST(ZkthostOutput, AClosedOutputIsReportedByEveryCommand) {
  TempFolder scratch;
  std::ofstream(scratch / "script") << "GetHash32ZKT abc\nGetHash32ZKT abc\n";
  // Help and version texts are held to the same rule as results: output that did not arrive is
  // exit status 1, whatever the command.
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
    EXPECT_EQ(r.status, 1) << command << "\n" << r.err;
    // The message may stand anywhere in standard error here, unlike the /dev/full test, which
    // wants it first.
    EXPECT_NE(r.err.find("zkthost: cannot write the output"), std::string::npos) << command << "\n" << r.err;
  }
}
