// The example scripts users are pointed to: each runs from the top of the checkout with the
// results its comments promise, and each is named in the README.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Example {
  const char *file;
  const char *environment;
  std::vector<std::string> lines;  // lines the output holds, in this order
};

const Example kExamples[] = {
    {"folder_items.zkt", "",
     {"5: README", "8: name = README.md", "9: " + fs::canonical(fs::path(ZKT_SOURCE_FOLDER) / "README.md").string(),
      "10: " + fs::canonical(fs::path(ZKT_SOURCE_FOLDER) / "README.md").string()}},
    {"styled_text.zkt", "", {"7: 65535", "8: hello", "10: 1"}},
    {"console.zkt", "", {"Hello, world!"}},
    // A zone without summer time, so that the offset is the same on every day of the year.
    {"time_zone.zkt", "TZ=Asia/Tokyo", {"5: 9", "6: 0"}},
};

TEST(Examples, EachRunsFromTheTopOfTheCheckout) {
  for (const Example &example : kExamples) {
    SCOPED_TRACE(example.file);
    const CommandOutcome r = runCommand(std::string("cd ") + ZKT_SOURCE_FOLDER + " && env " + example.environment + " " +
                                        ZKT_HOST_COMMAND + " run examples/" + example.file + " < /dev/null");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    size_t at = 0;
    for (const std::string &line : example.lines) {
      const size_t found = r.out.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << " not after offset " << at << " in\n" << r.out;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

TEST(Examples, TheStyledRunIsTheBoldGenevaOfItsComment) {
  const CommandOutcome r = runCommand(std::string("cd ") + ZKT_SOURCE_FOLDER + " && " + ZKT_HOST_COMMAND + " run examples/styled_text.zkt");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t last = r.out.rfind("\n11: StyleDataZKT {");
  ASSERT_NE(last, std::string::npos) << r.out;
  const std::string run = r.out.substr(last);
  for (const char *property : {"Bold = true", "FontName = Geneva", "TextSize = 12", "Text = Hi"})
    EXPECT_NE(run.find(property), std::string::npos) << property << " in " << run;
}

TEST(Examples, EveryExampleIsTestedAndNamedInTheReadme) {
  std::set<std::string> tested;
  for (const Example &example : kExamples) tested.insert(example.file);
  std::set<std::string> shipped;
  for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(ZKT_SOURCE_FOLDER) / "examples"))
    shipped.insert(entry.path().filename().string());
  EXPECT_EQ(shipped, tested);
  const std::string readme = ReadFile(fs::path(ZKT_SOURCE_FOLDER) / "README.md");
  for (const std::string &file : shipped) EXPECT_NE(readme.find("examples/" + file), std::string::npos) << file;
}

}  // namespace
