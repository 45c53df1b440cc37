// zkthost as a host of another age (--without) and what describe says of the services a plug-in
// asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

CommandOutcome zkthost(const std::string &args) { return runCommand(std::string(ZKT_HOST_COMMAND) + " " + args); }

std::string plugin(const char *module) { return std::string("--plugin ") + module + " "; }

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The "hex" of a memory block printed as JSON: {"size": N, "hex": "..."}.
std::string hexOf(const std::string &json) {
  const std::string key = "\"hex\": \"";
  size_t start = json.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  return json.substr(start, json.find('"', start) - start);
}

}  // namespace

TEST(ZkthostWithout, ServiceNamesAreListedAndEachIsAccepted) {
  CommandOutcome list = zkthost("help services");
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> names = lines(list.out);
  for (const char *served : {"RegisterPluginVersion", "REALGetRBVersion", "PluginRegisterMethod", "memoryBlockGetSize"})
    EXPECT_NE(std::find(names.begin(), names.end(), served), names.end()) << served << "\n" << list.out;
  ASSERT_GT(names.size(), 30u);
  // A host without one of them is still a host: no name the list gives is bad usage.
  for (const std::string &name : names) {
    CommandOutcome r = zkthost("--without " + name + " describe");
    EXPECT_NE(r.status, 2) << name << "\n" << r.err;
  }
  EXPECT_NE(zkthost("--help").out.find("--without SERVICE"), std::string::npos);
}

TEST(ZkthostWithout, UnknownNamesAndMisplacedOptionsAreBadUsage) {
  struct Case {
    const char *args;
    const char *message;
  };
  const Case cases[] = {
      {"--without NoSuchService describe", "--without: the host serves no service named NoSuchService (zkthost help services"},
      {"--without memoryblockgetsize describe", "no service named memoryblockgetsize"},  // names are exact
      {"--without", "--without needs a service name"},
      {"--without memoryBlockGetSize validate", "--without is for the other commands"},
      {"describe --without memoryBlockGetSize", "--without goes before the command, as in zkthost --without SERVICE describe"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// What a user of a host without the size service gets from the three record methods: the item
// the record names, as the data pointer alone is all they need.
TEST(ZkthostWithout, RecordsBecomeFolderItemsOnAHostWithoutBlockSizes) {
  TempFolder tree;
  const std::string notes = tree.file("Disk/notes.txt", "n");
  const std::string script = tree.file("records.zkt", "set name x\n"
                                                      "spec = FolderItem.FSSpecZKT '" + notes + "'\n"
                                                      "ref = FolderItem.FSRefZKT '" + notes + "'\n"
                                                      "folder = FolderItem.FSRefNameZKT '" + notes + "' $name\n"
                                                      "NewFolderItemFSSpecZKT $spec\n"
                                                      "NewFolderItemFSRefZKT $ref\n"
                                                      "NewFolderItemFSRefNameZKT $folder $name\n");
  const std::string item = "{\"class\": \"FolderItem\", \"path\": \"" + notes + "\"}}";
  for (const char *profile : {"", "--without memoryBlockGetSize ", "--without memoryBlockGetSize --without REALGetRBVersion "}) {
    CommandOutcome r = zkthost(std::string(profile) + "run --json '" + script + "'");
    EXPECT_EQ(r.status, 0) << profile << "\n" << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << profile << "\n" << r.out;
    for (int line = 5; line <= 7; ++line)
      EXPECT_EQ(out[size_t(line - 2)], "{\"line\": " + std::to_string(line) + ", \"result\": " + item) << profile;
  }
  // An FSRef names its item in any process; one cut short is refused where the host tells sizes.
  CommandOutcome ref = zkthost("call --json FolderItem.FSRefZKT '" + notes + "'");
  ASSERT_EQ(hexOf(ref.out).size(), 160u) << ref.out << ref.err;
  CommandOutcome whole = zkthost("--without memoryBlockGetSize call --json NewFolderItemFSRefZKT hex:" + hexOf(ref.out));
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "{\"class\": \"FolderItem\", \"path\": \"" + notes + "\"}\n");
  CommandOutcome shortBlock = zkthost("call --json NewFolderItemFSRefZKT hex:" + hexOf(ref.out).substr(0, 158));
  EXPECT_EQ(shortBlock.status, 0) << shortBlock.err;
  EXPECT_EQ(shortBlock.out, "null\n");
}

TEST(ZkthostDescribe, ListsTheServicesThePluginAskedForWithTheHostsAnswer) {
  struct Case {
    std::string args;
    std::vector<std::string> holds;
  };
  const std::string fixture = plugin(ZKT_FIXTURE("asks_unknown_service"));
  const Case cases[] = {
      {fixture + "describe",
       {"service REALGetControlHandle: unknown\n", "service memoryBlockGetSize: served\n",
        "service PluginRegisterMethod: served\n", "service RegisterPluginVersion: served\n"}},
      {fixture + "--without memoryBlockGetSize describe",
       {"service REALGetControlHandle: unknown\n", "service memoryBlockGetSize: withheld\n"}},
      {fixture + "describe --json",
       {"\"services\": [", "{\"name\": \"REALGetControlHandle\", \"answer\": \"unknown\"}",
        "{\"name\": \"memoryBlockGetSize\", \"answer\": \"served\"}"}},
      {fixture + "--without memoryBlockGetSize describe --json", {"{\"name\": \"memoryBlockGetSize\", \"answer\": \"withheld\"}"}},
      // Our plug-in asks for the registration services when it loads, and our host serves them.
      {"describe", {"service PluginRegisterClass: served\n", "service REALGetRBVersion: served\n"}},
      {"--host-version none describe", {"service REALGetRBVersion: withheld\n"}},
      {"--without PluginRegisterClassExtension describe", {"service PluginRegisterClassExtension: withheld\n"}},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    for (const std::string &h : c.holds) EXPECT_NE(r.out.find(h), std::string::npos) << c.args << ": " << h << "\n" << r.out;
  }
  // The list comes last in the text form and is in name order.
  std::vector<std::string> out = lines(zkthost(fixture + "describe").out);
  std::vector<std::string> services;
  for (const std::string &line : out)
    if (line.rfind("service ", 0) == 0) services.push_back(line);
  ASSERT_EQ(services.size(), 4u) << zkthost(fixture + "describe").out;
  EXPECT_TRUE(std::is_sorted(services.begin(), services.end()));
  EXPECT_EQ(out.back(), services.back());
  EXPECT_EQ(zkthost("describe").out.find(": unknown\n"), std::string::npos) << "our host serves what our plug-in asks for";
}
