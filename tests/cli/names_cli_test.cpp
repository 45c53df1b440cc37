// What zkthost prints of the names a plug-in chose: a class name or a declaration holding a line
// break, a forged report line and a terminal's escape sequence cannot start a line of its own or
// hide the report, in describe, validate and the faults; a declaration too long is named so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"

namespace {

CommandOutcome Zkthost(const std::string &arguments) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + arguments); }

std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first byte a terminal would act on, other than the line break, or that is not ASCII; -1
// when there is none. Everything zkthost prints of these fixtures is ASCII once escaped.
long FirstUnsafeByte(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c >= 0x7F) return long(i);
  }
  return -1;
}

const std::string kForgedName = R"("ForgedZKT\n48 checks passed\n\u001b[8m")";
const std::string kRefusals[] = {
    "class refused: its name " + kForgedName + " is not a name of letters, digits and underscores",
    R"(class refused: its name "Bad\xff\xfeZKT" is not a name of letters, digits and underscores)",
    R"(class refused: its name "Two Words" is not a name of letters, digits and underscores)",
};

}  // namespace

TEST(PrintedNames, DescribeShowsRefusedClassNamesAndDeclarationsEscaped) {
  const CommandOutcome r = Zkthost(std::string("--plugin ") + ZKT_FIXTURE("control_names") + " describe");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(FirstUnsafeByte(r.out), -1) << r.out;
  EXPECT_EQ(FirstUnsafeByte(r.err), -1) << r.err;
  const std::vector<std::string> expected = {
      "plug-in version: 9",
      "host version: 2013",
      "class Sound_ZKT2 (instance size 0)",
      "method TwiceZKT(a as integer) as integer",
      R"(method ForgeZKT(s as string = "x\n48 checks passed\n\u001b[8m") as integer)",
      "refused: " + kRefusals[0],
      "refused: " + kRefusals[1],
      "refused: " + kRefusals[2],
      "service PluginRegisterClass: served",
      "service PluginRegisterMethod: served",
      "service RegisterPluginVersion: served",
  };
  EXPECT_EQ(LinesOf(r.out), expected);
  EXPECT_EQ(LinesOf(r.err), std::vector<std::string>({"zkthost: the host found faults:",
                                                       "fault: PluginRegisterClass: " + kRefusals[0],
                                                       "fault: PluginRegisterClass: " + kRefusals[1],
                                                       "fault: PluginRegisterClass: " + kRefusals[2]}));
}

// Every line of the report starts with a result, an indent or the report's own first and last
// words: nothing the plug-in wrote starts a line, and no escape sequence hides the rest.
TEST(PrintedNames, ValidateVerbosePrintsNoForgedLine) {
  const CommandOutcome r = Zkthost(std::string("validate --verbose ") + ZKT_FIXTURE("control_names"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(FirstUnsafeByte(r.out), -1) << r.out;
  EXPECT_EQ(FirstUnsafeByte(r.err), -1) << r.err;
  const std::vector<std::string> lines = LinesOf(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front().rfind("validating ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back().rfind("48 checks: ", 0), 0u) << lines.back();
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string &line = lines[i];
    EXPECT_TRUE(line.rfind("passed  ", 0) == 0 || line.rfind("failed  ", 0) == 0 || line.rfind("        ", 0) == 0)
        << "line " << i + 1 << ": " << line;
  }
  EXPECT_NE(r.out.find("the host: refused a record: " + kRefusals[0]), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"(call ForgeZKT(s as string = "x\n48 checks passed\n\u001b[8m") as integer: )"),
            std::string::npos)
      << r.out;
}

TEST(PrintedNames, ACallStillAnswersAndReportsTheRefusals) {
  const CommandOutcome r = Zkthost(std::string("--plugin ") + ZKT_FIXTURE("control_names") + " call TwiceZKT 21");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(FirstUnsafeByte(r.err), -1) << r.err;
  EXPECT_NE(r.err.find("fault: PluginRegisterClass: " + kRefusals[0]), std::string::npos) << r.err;
}

TEST(PrintedNames, ADeclarationTooLongIsNamedSo) {
  const CommandOutcome r = Zkthost(std::string("--plugin ") + ZKT_FIXTURE("long_declarations") + " describe");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nmethod ShortZKT(s as string) as integer\n"
                       "refused: global method: a declaration of 65537 bytes, longer than 65536\n"
                       "refused: global method: a declaration of 196607 bytes, longer than 65536\n"),
            std::string::npos)
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  EXPECT_EQ(r.out.find("cannot be read"), std::string::npos);
}
