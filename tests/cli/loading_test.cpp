// Which plug-in zkthost loads and as which host: the default beside zkthost, a name without a
// slash, modules that cannot be loaded or register nothing, and the host version in use.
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

TEST(Zkthost, APluginThatCannotBeLoadedOrRegistersNothingFailsCleanly) {
  TempFolder scratch;
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string plugin;
    std::string message;
  };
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
    EXPECT_EQ(r.err, c.message) << c.plugin;
    EXPECT_EQ(r.out, "") << c.plugin;
  }
  size_t left = 0;
  for (auto &entry : std::filesystem::directory_iterator(scratch.path())) left += entry.path().filename() != "fifo";
  EXPECT_EQ(left, 0u) << "nothing left in the temporary folder";
}

TEST(Zkthost, APluginNameWithoutASlashIsAFileInTheWorkingDirectory) {
  TempFolder scratch;
  ASSERT_EQ(mkdir((scratch / "lib").c_str(), 0700), 0);
  std::filesystem::copy_file(ZKT_PLUGIN_MODULE, scratch / "copy.so");
  // A plug-in of the same name on the library search path, which registers nothing.
  std::filesystem::copy_file(ZKT_FIXTURE("empty_plugin"), scratch / "lib/copy.so");
  const std::string inScratch = "cd " + scratch.path() + " && LD_LIBRARY_PATH=" + scratch / "lib" + " ";
  CommandOutcome r = runCommand(inScratch + ZKT_HOST_COMMAND + " --plugin copy.so call GetHash32ZKT abc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4915\n");
  // Only the search path holds other.so: it is not found.
  std::filesystem::copy_file(ZKT_PLUGIN_MODULE, scratch / "lib/other.so");
  CommandOutcome missing = runCommand(inScratch + ZKT_HOST_COMMAND + " --plugin other.so describe");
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
  std::filesystem::create_symlink(program, scratch / "linked");
  const std::string starts[] = {
      program.string(),
      "cd " + program.parent_path().parent_path().string() + " && " + program.parent_path().filename().string() + "/" + name,
      "cd " + scratch.path() + " && PATH=" + folder + ":$PATH " + name,
      "cd / && " + scratch / "linked",
  };
  const std::string expected = "validating " + std::filesystem::canonical(ZKT_PLUGIN_MODULE).string() + "\n";
  for (const std::string &start : starts) {
    CommandOutcome r = runCommand(start + " validate");
    EXPECT_EQ(r.status, 0) << start << "\n" << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), expected) << start;
  }
}

TEST(Zkthost, TheHostVersionInUseIsChosenAndShown) {
  struct Case {
    const char *option;
    const char *text;
    const char *json;
  };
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
    CommandOutcome ostype = zkthost(std::string(c.option) + "call OSTypeFromStringZKT hex@0x100:4100420043004400");
    EXPECT_EQ(ostype.out, "1094861636\n") << c.option << ostype.err;
  }
  const char *bad[] = {"--host-version", "--host-version abc", "--host-version 2012.", "--host-version -1",
                       "--host-version 1e3", "--host-version 2013 validate"};
  for (const char *option : bad) {
    CommandOutcome r = zkthost(std::string(option) + " describe");
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err.find("zkthost: "), 0u) << option << r.err;
  }
}
