// The zkthost command as a user runs it: its output, its exit statuses, and what it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/command.h"

namespace {

CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

std::string plugin(const char *module) { return std::string("--plugin ") + module + " "; }

// A private folder for files a test makes, removed with everything in it when the test ends.
class Scratch {
 public:
  Scratch() {
    char path[] = "/tmp/zkt_cli_test-XXXXXX";
    dir_ = mkdtemp(path) ? path : "";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace

TEST(Zkthost, CallsPrintResultsByTheirDeclaredTypes) {
  struct Case {
    std::string args;
    const char *output;
  };
  const Case cases[] = {
      {"call GetHash32ZKT abc", "4915\n"},
      {"call --json BitwiseXORStringBytesZKT abc 32", "{\"encoding\": 65535, \"hex\": \"414243\", \"text\": \"ABC\"}\n"},
      {"call --json StringFromOSTypeZKT 0x54455854", "{\"encoding\": 1536, \"hex\": \"54455854\", \"text\": \"TEXT\"}\n"},
      {"call OSTypeFromStringZKT ab", "1633820704\n"},
      {"call --json StringToMemoryBlockZKT hex:00ff", "{\"size\": 2, \"hex\": \"00ff\"}\n"},
      {"call --json CloneStringZKT hex:ff", "{\"encoding\": 65535, \"hex\": \"ff\", \"text\": null}\n"},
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
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT -1.5e3", "-750\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT +.5", "0.25\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfSingleZKT 3", "1.5\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call EchoInt64ZKT -9223372036854775808", "-9223372036854775808\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call EchoInt64ZKT 0x7FFFFFFFFFFFFFFF", "9223372036854775807\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.output) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
  // An Integer argument's bits arrive as given, the sign bit included.
  struct Bits {
    const char *value;
    const char *hex;
  };
  const Bits bits[] = {{"-2147483648", "80000000"}, {"+0x7FFFFFFF", "7fffffff"}, {"-0x1", "ffffffff"}};
  for (const Bits &b : bits) {
    CommandOutcome r = zkthost(std::string("call --json StringFromOSTypeZKT ") + b.value);
    EXPECT_EQ(r.status, 0) << b.value << "\n" << r.err;
    EXPECT_NE(r.out.find(std::string("\"hex\": \"") + b.hex + "\""), std::string::npos) << b.value << "\n" << r.out;
  }
}

TEST(Zkthost, StringsCarryTheEncodingTheyAreGivenWith) {
  struct Case {
    const char *args;
    const char *output;
  };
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
  EXPECT_EQ(r.out.find("plug-in version: 9\n"), 0u) << r.out;
  size_t first = r.out.find("method GetVariantArrayUboundZKT(v as variant) as integer");
  size_t last = r.out.find("method BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  CommandOutcome json = zkthost("describe --json");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("{\"version\": 9, "), 0u) << json.out;
}

TEST(Zkthost, DescribeShowsTheWordsTheHostKeepsAsRegistered) {
  struct Case {
    const char *module;
    const char *fragment;
  };
  const Case cases[] = {
      {ZKT_MISBEHAVING_PLUGIN,
       "{\"name\": \"FirstZKT\", \"size\": 16, \"words\": {\"3\": 3, \"12\": 12, \"13\": 13, \"14\": 14, \"15\": 15, "
       "\"16\": 16, \"17\": 17, \"18\": 18, \"19\": 19, \"20\": 20, \"21\": 21, \"22\": 22, \"23\": 23}, "
       "\"properties\": [{\"name\": \"Value\", \"type\": \"integer\", \"access\": \"field, field\", "
       "\"words\": {\"1\": 1, \"4\": 6, \"8\": 8, \"9\": 9, \"10\": 10}}]"},
      {ZKT_MISBEHAVING_PLUGIN,
       "{\"declaration\": \"MutableZKT(a as integer) as integer\", \"words\": {\"2\": 2, \"4\": 5}}"},
      {ZKT_MISBEHAVING_PLUGIN,
       "{\"class\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 3, \"4\": 0, \"5\": 0, \"6\": 0, \"7\": 0, \"8\": 0, "
       "\"9\": 0, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, "
       "\"21\": 4, \"22\": 0, \"23\": 23, \"24\": 0, \"25\": 0}, "
       "\"methods\": [{\"declaration\": \"ExtensionZKT as integer\", \"words\": {\"2\": 0, \"4\": 7}}]}"},
      // The plug-in's own records: word 4 is 0 for BacktraceZKT, 4 for the others.
      {nullptr, "{\"declaration\": \"BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()\", "
                "\"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"declaration\": \"GetHash32ZKT(s as string) as UInt32\", \"words\": {\"2\": 0, \"4\": 4}}"},
      {nullptr, "{\"declaration\": \"Style(index as integer) as StyleDataZKT\", \"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"name\": \"Count\", \"type\": \"integer\", \"access\": \"field, field\", "
                "\"words\": {\"1\": 0, \"4\": 6, \"8\": 0, \"9\": 0, \"10\": 0}}"},
      {nullptr, "{\"class\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 0, \"4\": 0, \"5\": 0, \"6\": 0, \"7\": 0, "
                "\"8\": 0, \"9\": 0, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, "
                "\"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0, \"24\": 0, \"25\": 0}"},
      {nullptr, "{\"name\": \"StyleDataZKT\", \"size\": 96, \"words\": {\"3\": 0, \"12\": 0, \"13\": 0, \"14\": 0, "
                "\"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0}"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost((c.module ? plugin(c.module) : std::string()) + "describe --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.fragment), std::string::npos) << c.fragment << "\n" << r.out;
  }
}

TEST(Zkthost, HelpDocumentsTheExitStatuses) {
  CommandOutcome r = zkthost("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const char *lines[] = {"Exit status:", "  0  done", "  1  the plug-in raised an exception", "  2  bad usage",
                         "  3  the host found a fault", "hex@TAG:BYTES"};
  for (const char *line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

TEST(Zkthost, ExitStatusTellsExceptionsAndHostFaultsApart) {
  struct Case {
    std::string args;
    int status;
    const char *out;
    const char *err;
  };
  const Case cases[] = {
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call --json RaiseZKT boom", 1,
       "{\"exception\": {\"class\": \"RuntimeException\", \"message\": \"boom\"}}\n", "RuntimeException: boom\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call RaiseZKT boom", 1, "", "RuntimeException: boom\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call LeakStringZKT abc", 3, "",
       "zkthost: the host found faults:\nleaked: string \"abc\" (1 references)\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call UnlockObjectAsStringZKT new:Object", 3, "",
       "zkthost: the host found faults:\nfault: REALUnlockString: an object where a string belongs\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call \"new SelfKeepingZKT\"", 3, "SelfKeepingZKT {}\n",
       "zkthost: the host found faults:\nfault: object of class SelfKeepingZKT was retained by its own destructor\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call ChangeClassWordZKT", 3, "",
       "zkthost: the host found faults:\nfault: class record of FirstZKT was changed after registration\n"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call \"new SelfLockingZKT\"", 0, "SelfLockingZKT {}\n", ""},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(Zkthost, BadUsageIsExplainedWithExitStatusTwo) {
  Scratch scratch;
  ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0600), 0);
  // Larger than the host's 32-bit sizes, without taking the disk space.
  ASSERT_EQ(truncate((scratch.path("big"), std::ofstream(scratch.path("big")).close(), scratch.path("big")).c_str(),
                     off_t(1) << 31),
            0);
  struct Case {
    std::string args;
    const char *message;
  };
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
      {"call GetHash32ZKT", "GetHash32ZKT: no form takes 0 arguments"},
      {"call GetHash32ZKT a b", "GetHash32ZKT: no form takes 2 arguments"},
      {"call ShowCursorZKT now", "ShowCursorZKT: no form takes 1 arguments"},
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
      {"call StringFromOSTypeZKT 99999999999999999999", "not a number: 99999999999999999999"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call EchoInt64ZKT -9223372036854775809",
       "-9223372036854775809 is out of range for an Int64"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call EchoInt64ZKT 0x8000000000000000", "0x8000000000000000 is out of range for an Int64"},
      {"call SetEncodingOfStringZKT abc 4294967296", "4294967296 is out of range for a UInt32 (0 to 4294967295)"},
      {"call SetEncodingOfStringZKT abc -1", "-1 is out of range for a UInt32 (0 to 4294967295)"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT 1e999", "1e999 is out of range for a Double"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT inf", "not a number: inf"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT 0x10", "not a number: 0x10"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT 1.5x", "not a number: 1.5x"},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfZKT .", "not a number: ."},
      {plugin(ZKT_MISBEHAVING_PLUGIN) + "call HalfSingleZKT 1e39", "1e39 is out of range for a Single"},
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
      {"call StringToMemoryBlockZKT @" + scratch.dir(), "not a regular file (a folder)"},
      {"call StringToMemoryBlockZKT @" + scratch.path("fifo"), "not a regular file (a FIFO)"},
      {"call StringToMemoryBlockZKT @/dev/zero", "not a regular file (a device)"},
      {"call MemoryBlockToStringZKT @" + scratch.path("big"), "is 2147483648 bytes, more than the host's limit of 2147483647"},
      {"call GetHash32ZKT @" + scratch.path("big"), "is 2147483648 bytes, more than the host's limit of 2147483647"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("zkthost: "), 0u) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // A mistake gets the command forms and a pointer to the help, not the whole help.
  CommandOutcome r = zkthost("call GetHash32ZKT a b");
  EXPECT_EQ(r.err.find("zkthost: GetHash32ZKT: no form takes 2 arguments\nusage: zkthost"), 0u) << r.err;
  EXPECT_NE(r.err.find("Run zkthost --help"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Exit status:"), std::string::npos) << r.err;
}

TEST(Zkthost, AFileThatCannotBeOpenedIsBadUsage) {
  // Permissions keep the superuser out only without the capabilities that override them; so
  // under the superuser zkthost runs without them (and still reaches a build folder that only
  // the superuser may enter).
  const std::string as = geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all " : "";
  Scratch scratch;
  std::ofstream(scratch.path("secret")) << "abc";
  struct Case {
    mode_t mode;
    int status;
    std::string out;
    std::string err;
  };
  // The readable case shows that only the file's own mode stands in the way.
  const Case cases[] = {
      {0644, 0, "4915\n", ""},
      {0, 2, "", "cannot read " + scratch.path("secret") + ": Permission denied"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(chmod(scratch.path("secret").c_str(), c.mode), 0);
    CommandOutcome r = runCommand(as + ZKT_HOST_COMMAND + " call GetHash32ZKT @" + scratch.path("secret"));
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.mode;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.mode;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.mode << "\n" << r.err;
    }
  }
}

TEST(Zkthost, APluginThatCannotBeLoadedOrRegistersNothingFailsCleanly) {
  Scratch scratch;
  ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string plugin;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/plugin.so", "zkthost: cannot read /nonexistent/plugin.so: No such file or directory\n"},
      {scratch.dir(), "zkthost: " + scratch.dir() + " is not a regular file (a folder)\n"},
      {"/dev/zero", "zkthost: /dev/zero is not a regular file (a device)\n"},
      {scratch.path("fifo"), "zkthost: " + scratch.path("fifo") + " is not a regular file (a FIFO)\n"},
      {ZKT_EMPTY_PLUGIN, std::string("zkthost: ") + ZKT_EMPTY_PLUGIN + " registered nothing\n"},
  };
  for (const Case &c : cases) {
    // The temporary folder is the scratch folder, so that a copy left behind would be seen.
    CommandOutcome r = runCommand("TMPDIR=" + scratch.dir() + " " + ZKT_HOST_COMMAND + " --plugin " + c.plugin + " describe");
    EXPECT_EQ(r.status, 1) << c.plugin << "\n" << r.err;
    EXPECT_EQ(r.err, c.message) << c.plugin;
    EXPECT_EQ(r.out, "") << c.plugin;
  }
  size_t left = 0;
  for (auto &entry : std::filesystem::directory_iterator(scratch.dir())) left += entry.path().filename() != "fifo";
  EXPECT_EQ(left, 0u) << "nothing left in the temporary folder";
}

TEST(Zkthost, AnOutputThatCannotBeWrittenIsReported) {
  const char *commands[] = {"describe", "describe --json", "call GetHash32ZKT abc", "--help"};
  for (const char *command : commands) {
    CommandOutcome r = zkthost(std::string(command) + " >/dev/full");
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err.find("zkthost: cannot write the output"), 0u) << command << "\n" << r.err;
  }
}

TEST(Zkthost, ByReferenceArgumentsShowTheirFinalValues) {
  struct Case {
    std::string args;
    const char *out;
  };
  const Case cases[] = {
      {"call AppendZKT x 'y z'", "4\ns = xy z\n"},
      {"call --json AppendZKT x 'y z'",
       "{\"result\": 4, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"7879207a\", \"text\": \"xy z\"}}}\n"},
      {"call AppendZKT nil hex:41", "1\ns = A\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(plugin(ZKT_MISBEHAVING_PLUGIN) + c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // A method that stores a new string without giving up the old one leaks it.
  CommandOutcome r = zkthost(plugin(ZKT_MISBEHAVING_PLUGIN) + "call AppendKeepingOldZKT old x");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "s = new\n");
  EXPECT_EQ(r.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

namespace {

// Runs a script with the given plug-in (the real one when none).
CommandOutcome runScript(const Scratch &scratch, const std::string &script, const std::string &options = "",
                         const char *module = nullptr) {
  std::ofstream(scratch.path("script")) << script;
  return zkthost((module ? plugin(module) : std::string()) + "run " + options + scratch.path("script"));
}

}  // namespace

TEST(ZkthostRun, CallsShareOneHostAndPassValuesOn) {
  Scratch scratch;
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
  CommandOutcome r = runScript(scratch, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // SetEncodingOfStringZKT retags the very string in $s: the variable passes the same reference.
  EXPECT_EQ(r.out,
            // Four-character codes: 'a b ' is 0x61206220, "it's" 0x69742773; a short one is padded with blanks.
            "TEXT\nmemoryblock(4) hex:54455854\nTEXT\n256\n1629512224\n1769219955\n1629512224\n"
            "StyleDataZKT {FontAvailable = false, ColorAvailable = false, Bold = false, Italic = false, "
            "Underline = false, Outline = false, Shadow = false, Condense = false, Extend = false, TextOffset = 0, "
            "TextHeight = 0, FontID = 0, FontName = nil, TextSize = 0, TextColor = 0, Red = 0, Green = 0, Blue = 0, "
            "Text = nil, Style = 0, TextLength = 0}\n"
            "true\n256\n-2\n");
  CommandOutcome json = runScript(scratch, "s = StringFromOSTypeZKT 0x54455854\nGetEncodingOfStringZKT $s\n", "--json ");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"encoding\": 1536, \"hex\": \"54455854\", \"text\": \"TEXT\"}\n1536\n");
}

TEST(ZkthostRun, ByReferenceVariablesAreUpdatedAndSetWordsReadByTheirParameter) {
  Scratch scratch;
  const std::string script =
      "set name x\n"
      "n = AppendZKT $name 'y z'\n"
      "AppendZKT $name !\n"
      "HalfZKT $n\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_MISBEHAVING_PLUGIN);
  EXPECT_EQ(r.status, 0) << r.err;
  // $n holds the Integer 4, which a Double parameter takes.
  EXPECT_EQ(r.out, "4\ns = xy z\n5\ns = xy z!\n2\n");
  CommandOutcome json = runScript(scratch, "set name x\nAppendZKT $name y\nAppendZKT $name z\n", "--json ",
                                  ZKT_MISBEHAVING_PLUGIN);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"result\": 2, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"7879\", \"text\": \"xy\"}}}\n"
            "{\"result\": 3, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"78797a\", \"text\": \"xyz\"}}}\n");
}

TEST(ZkthostRun, ExceptionsArePrintedAndTheRunGoesOn) {
  Scratch scratch;
  const std::string script = "RaiseZKT boom\nHalfZKT 3\nRaiseZKT 'and again'\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_MISBEHAVING_PLUGIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1.5\n");
  EXPECT_EQ(r.err, "RuntimeException: boom\nRuntimeException: and again\n");
  CommandOutcome json = runScript(scratch, script, "--json ", ZKT_MISBEHAVING_PLUGIN);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"exception\": {\"class\": \"RuntimeException\", \"message\": \"boom\"}}\n1.5\n"
            "{\"exception\": {\"class\": \"RuntimeException\", \"message\": \"and again\"}}\n");
}

TEST(ZkthostRun, ALineThatCannotBeRunStopsTheRunWithItsNumber) {
  Scratch scratch;
  struct Case {
    const char *line;
    const char *message;
  };
  const Case cases[] = {
      {"NoSuchMethodZKT", "no method named NoSuchMethodZKT"},
      {"GetHash32ZKT a b", "GetHash32ZKT: no form takes 2 arguments"},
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
    CommandOutcome r = runScript(scratch, std::string("s = OSTypeFromStringZKT abcd\n") + c.line + "\nGetHash32ZKT abc\n");
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "1633837924\n") << c.line << ": the run stops at the line (0x61626364 is 'abcd')";
    EXPECT_EQ(r.err, "zkthost: " + scratch.path("script") + ":2: " + c.message + "\n") << c.line;
  }
}

TEST(ZkthostRun, TheLedgerIsCheckedOnceTheVariablesAreReleased) {
  Scratch scratch;
  // Variables hold strings, objects and memory blocks to the end; releasing them balances the ledger.
  CommandOutcome kept = runScript(scratch, "a = StringToMemoryBlockZKT abc\nb = new StyleDataZKT\nc = CloneStringZKT x\n");
  EXPECT_EQ(kept.status, 0) << kept.err;
  CommandOutcome leaked = runScript(scratch, "set s old\nAppendKeepingOldZKT $s x\nAppendZKT $s !\n", "",
                                    ZKT_MISBEHAVING_PLUGIN);
  EXPECT_EQ(leaked.status, 3);
  EXPECT_EQ(leaked.out, "s = new\n4\ns = new!\n");
  EXPECT_EQ(leaked.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

TEST(ZkthostRun, AScriptThatCannotBeReadIsBadUsage) {
  struct Case {
    std::string args;
    const char *message;
  };
  const Case cases[] = {
      {"run", "zkthost: run takes one script file\n"},
      {"run a b", "zkthost: run takes one script file\n"},
      {"run /nonexistent/script", "zkthost: cannot read /nonexistent/script: No such file or directory\n"},
      {"run /tmp", "zkthost: cannot read /tmp: not a regular file (a folder)\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message) << c.args;
  }
}

TEST(ZkthostRun, ConsoleClassesReadStandardInputIntoVariablesAndWriteStandardOutput) {
  Scratch scratch;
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
  std::ofstream(scratch.path("script")) << script;
  std::ofstream(scratch.path("input")) << "12 word";
  CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " run " + scratch.path("script") + " < " +
                                scratch.path("input"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Write's bytes reach the output as stored, the zero byte too, once Flush sends them on.
  const std::string written = std::string("word and more\xFF") + '\0';
  EXPECT_EQ(r.out, "1\nvalue = 12\n0\nvalue = 0\n1\nvalue = word\n" + written + "-1\nvalue = nil\ntrue\n-1\n");

  CommandOutcome json = runCommand(std::string(ZKT_HOST_COMMAND) + " call --json StdinZKT.ReadInteger 5 < " +
                                   scratch.path("input"));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"result\": 1, \"byref\": {\"value\": 12}}\n");
}
