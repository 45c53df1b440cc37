// The installed layout: installed into one prefix and moved to another as a whole, zkthost, the
// plug-in, the platform library and its frameworks still find one another, and nothing of the
// build folder is used.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "tests/install/runpaths.h"
#include "tests/support/command.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command line run with `environment` before it as it is.
CommandOutcome RunInstalled(const std::string &command, const std::string &environment = "") {
  return runCommand("env " + environment + " " + command);
}

// The files the dynamic linker initialised, from its LD_DEBUG=libs trace, as normal paths.
std::vector<fs::path> InitialisedFiles(const std::string &trace) {
  std::vector<fs::path> files;
  std::istringstream lines(trace);
  const std::string marker = "calling init: ";
  for (std::string line; std::getline(lines, line);)
    if (size_t at = line.find(marker); at != std::string::npos)
      files.push_back(fs::path(line.substr(at + marker.size())).lexically_normal());
  return files;
}

bool Inside(const fs::path &file, const fs::path &folder) {
  const fs::path relative = file.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// Installs the build into a fresh temporary prefix and moves that prefix elsewhere.
class MovedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path staged = scratch_ / "staged";
    const CommandOutcome install = runCommand(Quoted(ZKT_CMAKE_COMMAND) + " --install " + Quoted(ZKT_BUILD_FOLDER) +
                                              " --prefix " + Quoted(staged.string()));
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    prefix = scratch_ / "moved/elsewhere";
    fs::create_directories(prefix.parent_path());
    fs::rename(staged, prefix);
    ASSERT_FALSE(fs::exists(staged));
  }

  // The installed file at `relative`, which must exist.
  fs::path installed(const fs::path &relative) {
    const fs::path file = prefix / relative;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    return file;
  }

  fs::path prefix;

 private:
  TempFolder scratch_;
};

TEST_F(MovedInstall, ZkthostDescribesAndCallsFromTheMovedPrefix) {
  const fs::path zkthost = installed(fs::path("bin") / "zkthost");
  CommandOutcome describe = RunInstalled(Quoted(zkthost.string()) + " describe");
  ASSERT_EQ(describe.status, 0) << describe.err;
  EXPECT_EQ(describe.out.find("plug-in version: 9\n"), 0u) << describe.out;
  EXPECT_NE(describe.out.find("method GetHash32ZKT(s as string) as UInt32"), std::string::npos) << describe.out;

  CommandOutcome hash = RunInstalled(Quoted(zkthost.string()) + " call GetHash32ZKT abc");
  EXPECT_EQ(hash.status, 0) << hash.err;
  EXPECT_EQ(hash.out, "4915\n");
}

TEST_F(MovedInstall, EverythingLoadedComesFromTheMovedPrefixFrameworksIncluded) {
  // One run of the Geneva font family: its name comes from the Carbon framework, which the
  // platform library finds in its Frameworks folder.
  const fs::path zkthost = installed(fs::path("bin") / "zkthost");
  CommandOutcome r = RunInstalled(Quoted(zkthost.string()) +
                      " call --json DecompileMacStyleDataZKT hex:4869 "
                      "hex:0100000000000f000c00030000010c00000000000000", "LD_DEBUG=libs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"text\": \"Geneva\""), std::string::npos) << r.out;

  const std::vector<fs::path> files = InitialisedFiles(r.err);
  ASSERT_FALSE(files.empty()) << r.err;
  const fs::path own = installed(fs::path(ZKT_INSTALL_OWNDIR) / "libzkt_platform.so").parent_path();
  const std::vector<fs::path> ours = {
      own / "libzkt_platform.so",
      own / "zkt_plugin.so",
      own / "Frameworks" / "Carbon.framework" / "Carbon",
  };
  for (const fs::path &file : ours) EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
  for (const fs::path &file : files) {
    EXPECT_FALSE(Inside(file, ZKT_BUILD_FOLDER)) << file << " comes from the build folder";
    EXPECT_FALSE(Inside(file, ZKT_SOURCE_FOLDER)) << file << " comes from the source folder";
  }
}

// The installed platform library loads the frameworks installed beside it or none: neither the
// environment nor the build folder it was made in offers it others.
TEST_F(MovedInstall, FrameworksComeFromBesideTheInstalledLibraryAlone) {
  const fs::path zkthost = installed(fs::path("bin") / "zkthost");
  const std::string font = Quoted(zkthost.string()) + " call --json DecompileMacStyleDataZKT hex:4869 "
                                                      "hex:0100000000000f000c00030000010c00000000000000";
  const fs::path elsewhere = prefix.parent_path() / "other";
  fs::create_directories(elsewhere);
  CommandOutcome r = RunInstalled(font, "LD_DEBUG=libs ZKT_FRAMEWORKS_FOLDER=" + Quoted(elsewhere.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"text\": \"Geneva\""), std::string::npos) << r.out;
  const fs::path frameworks = installed(fs::path(ZKT_INSTALL_OWNDIR) / "libzkt_platform.so").parent_path() / "Frameworks";
  EXPECT_NE(r.err.find("calling init: " + (frameworks / "Carbon.framework/Carbon").string()), std::string::npos) << r.err;

  fs::rename(frameworks, elsewhere / "Frameworks");
  r = RunInstalled(font, "LD_DEBUG=libs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Geneva"), std::string::npos) << "a font name without the Carbon framework\n" << r.out;
  for (const fs::path &file : InitialisedFiles(r.err)) {
    EXPECT_NE(file.filename(), "Carbon") << file;
    EXPECT_FALSE(Inside(file, ZKT_BUILD_FOLDER)) << file << " comes from the build folder";
  }
}

// No installed file names the folders the build was made in: not in its code, its strings, its
// search paths or its debugging data.
TEST_F(MovedInstall, NoInstalledFileNamesTheBuildOrSourceFolder) {
#ifdef ZKT_ADDRESS_SANITIZER
  // Clang's address sanitizer registers each file's globals under the file's full path, which
  // no prefix map reaches; what ships is built without it.
  GTEST_SKIP() << "an address sanitizer build names its source files for its reports";
#endif
  size_t files = 0;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string &folder : {fs::path(ZKT_BUILD_FOLDER).lexically_normal().string(),
                                     fs::path(ZKT_SOURCE_FOLDER).lexically_normal().string()})
      EXPECT_EQ(bytes.find(folder), std::string::npos) << entry.path() << " holds " << folder;
  }
  EXPECT_GE(files, 5u);
}

TEST_F(MovedInstall, AHostThatLoadedNothingOfOursLoadsTheInstalledPlugin) {
  const fs::path plugin = installed(fs::path(ZKT_INSTALL_OWNDIR) / "zkt_plugin.so");
  CommandOutcome r = RunInstalled(Quoted(ZKT_LOAD_MODULE_COMMAND) + " " + Quoted(plugin.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded\n");

  // Copied out of the install on its own, the plug-in has nothing beside it to find: the loader
  // itself brings nothing of ours.
  const fs::path alone = prefix.parent_path() / "zkt_plugin.so";
  fs::copy_file(plugin, alone);
  r = RunInstalled(Quoted(ZKT_LOAD_MODULE_COMMAND) + " " + Quoted(alone.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("libzkt_platform.so"), std::string::npos) << r.err;
}

namespace {

// Every search-path entry that is empty, which the dynamic linker takes as the working directory,
// in the ELF files under `folder`: one line per file that has one.
std::vector<std::string> EmptySearchPathEntries(const fs::path &folder, size_t *filesRead) {
  std::vector<std::string> found;
  // Tests running beside this one make and remove temporary folders in the build folder: when
  // one goes while it is walked, the walk is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    found.clear();
    *filesRead = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::directory_entry &entry = *it;
      std::error_code statError;
      if (!entry.is_regular_file(statError) || entry.is_symlink(statError)) continue;
      auto paths = SearchPathsOf(entry.path().string());
      if (!paths) continue;
      ++*filesRead;
      for (const std::string &path : *paths)
        for (const std::string &e : EntriesOf(path))
          if (e.empty()) found.push_back(entry.path().string() + ": \"" + path + "\"");
    }
    if (!error) return found;
    if (error != std::errc::no_such_file_or_directory) {
      ADD_FAILURE() << "cannot walk " << folder << ": " << error.message();
      return found;
    }
  }
  ADD_FAILURE() << "folders kept going while " << folder << " was walked";
  return found;
}

}  // namespace

TEST(SearchPaths, EntriesAreSplitEmptyOnesIncluded) {
  EXPECT_EQ(EntriesOf("/a/b:"), (std::vector<std::string>{"/a/b", ""}));
  EXPECT_EQ(EntriesOf(":/a"), (std::vector<std::string>{"", "/a"}));
  EXPECT_EQ(EntriesOf("$ORIGIN/../lib"), (std::vector<std::string>{"$ORIGIN/../lib"}));
}

// zkthost and the plug-in are what a user runs from anywhere: nothing they load may come from
// the working directory.
TEST(SearchPaths, NoBuiltBinaryLooksInTheWorkingDirectory) {
  for (const char *name : {"zkthost", "zkt_plugin.so"}) {
    auto paths = SearchPathsOf((fs::path(ZKT_BUILD_FOLDER) / name).string());
    ASSERT_TRUE(paths) << name << " is ELF";
    EXPECT_FALSE(paths->empty()) << name << " finds the platform library of the build by its search path";
  }
  size_t files = 0;
  const std::vector<std::string> empty = EmptySearchPathEntries(ZKT_BUILD_FOLDER, &files);
  EXPECT_GT(files, 2u);
  EXPECT_TRUE(empty.empty()) << testing::PrintToString(empty);
}

TEST_F(MovedInstall, NoInstalledBinaryLooksInTheWorkingDirectory) {
  const auto paths = SearchPathsOf(installed(fs::path("bin") / "zkthost").string());
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{"$ORIGIN/../" + std::string(ZKT_INSTALL_OWNDIR)});
  EXPECT_EQ(SearchPathsOf(installed(fs::path(ZKT_INSTALL_OWNDIR) / "zkt_plugin.so").string()),
            std::vector<std::string>{"$ORIGIN"});
  size_t files = 0;
  const std::vector<std::string> empty = EmptySearchPathEntries(prefix, &files);
  EXPECT_GE(files, 4u) << "zkthost, the plug-in, the platform library and its frameworks";
  EXPECT_TRUE(empty.empty()) << testing::PrintToString(empty);
}
