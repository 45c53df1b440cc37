// The zkthost command as a user runs it: its output, exit codes and usage errors.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome zkthost(const std::string &args) {
  std::string command = std::string(ZKT_HOST_COMMAND) + " " + args + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  Outcome run{-1, ""};
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(Zkthost, CallsPrintResultsByTheirDeclaredTypes) {
  struct Case {
    const char *args;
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
  };
  for (const Case &c : cases) {
    Outcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, c.output) << c.args;
  }
}

TEST(Zkthost, DescribeListsTheGlobalMethodsInTableOrder) {
  Outcome r = zkthost("describe");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("plug-in version: 9\n"), 0u) << r.out;
  size_t first = r.out.find("method GetVariantArrayUboundZKT(v as variant) as integer");
  size_t last = r.out.find("method BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  Outcome json = zkthost("describe --json");
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.out.find("{\"version\": 9, "), 0u) << json.out;
}

TEST(Zkthost, BadUsageIsExplainedWithExitCodeTwo) {
  const char *cases[] = {
      "",
      "frobnicate",
      "call",
      "call NoSuchMethodZKT",
      "call GetHash32ZKT",
      "call GetHash32ZKT a b",
      "call StringFromOSTypeZKT twelve",
      "call StringToMemoryBlockZKT hex:0",
      "call StringToMemoryBlockZKT @/nonexistent/file",
      "call ObjectIsAZKT new:NoSuchClass x",
      "call GetVariantArrayUboundZKT int:1,x",
      "call NoClass.Method",
      "describe extra",
  };
  for (const char *args : cases) {
    Outcome r = zkthost(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("zkthost: "), std::string::npos) << args;
  }
}

TEST(Zkthost, AnotherPluginPathThatCannotLoadFailsCleanly) {
  Outcome r = zkthost("--plugin /nonexistent/plugin.so describe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot read /nonexistent/plugin.so"), std::string::npos) << r.out;
}
