// scripts/install-deps with stand-ins for apt-get, dpkg and dpkg-query, so that nothing is
// installed, removed or fetched: what it asks apt for, for each package list, and what it does
// when apt's plan would remove a package or another apt holds a lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The packages a list names, read from its file as a person would: one a line, # for comments.
std::set<std::string> PackagesOfList(const std::string &list) {
  std::set<std::string> packages;
  for (const std::string &line : Lines(ReadFile(std::string(ZKT_SOURCE_FOLDER) + "/scripts/packages/" + list + ".txt")))
    if (!line.empty() && line[0] != '#') packages.insert(line);
  return packages;
}

// The package names of an apt-get command line: the words that are neither options nor their values.
std::set<std::string> NamedPackages(const std::string &commandLine) {
  std::set<std::string> names;
  const std::vector<std::string> words = Words(commandLine);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-o") {
      ++i;
      continue;
    }
    if (words[i][0] == '-' || words[i] == "install" || words[i] == "apt-get") continue;
    names.insert(words[i]);
  }
  return names;
}

// A checkout of the script and its lists alone, with the fake tools first on the search path.
class InstallDeps {
 public:
  InstallDeps() {
    fs::create_directories(fs::path(folder_.path()) / "scripts");
    fs::copy_file(std::string(ZKT_SOURCE_FOLDER) + "/scripts/install-deps", folder_ / "scripts/install-deps");
    fs::copy(std::string(ZKT_SOURCE_FOLDER) + "/scripts/packages", folder_ / "scripts/packages");
    plan("installs_and_upgrades.txt");
  }
  void plan(const std::string &name) { plan_ = std::string(ZKT_APT_PLANS_FOLDER) + "/" + name; }

  CommandOutcome run(const std::string &arguments, const std::string &environment = "") const {
    return runCommand("cd " + folder_.path() + " && env PATH=" + ZKT_FAKE_APT_FOLDER + ":\"$PATH\" FAKE_APT_CALLS=" + callsFile() +
                      " FAKE_APT_PLAN=" + plan_ + " " + environment + " scripts/install-deps " + arguments);
  }
  // Every command line the fake apt-get and dpkg were given, in order.
  std::vector<std::string> calls() const { return Lines(ReadFile(callsFile())); }
  std::vector<std::string> aptCalls(const std::string &kind) const {
    std::vector<std::string> found;
    for (const std::string &call : Lines(ReadFile(callsFile()))) {
      const std::vector<std::string> words = Words(call);
      if (words.empty()) continue;
      const bool simulated = std::find(words.begin(), words.end(), "-s") != words.end();
      const bool isInstall = std::find(words.begin(), words.end(), "install") != words.end();
      if (words[0] == "apt-get" && ((kind == "plan" && isInstall && simulated) || (kind == "install" && isInstall && !simulated) ||
                                    (kind == "update" && !isInstall)))
        found.push_back(call);
    }
    return found;
  }

 private:
  std::string callsFile() const { return folder_ / "calls.txt"; }
  TempFolder folder_;
  std::string plan_;
};

}  // namespace

TEST(InstallDeps, AsksAptForTheListsPackagesAloneNeverToRemoveAndUpgradesOnlyWhatIsNeeded) {
  for (const std::string list : {"product", "test", "m32", "arm64", "armhf", "clang", "package"}) {
    SCOPED_TRACE(list);
    InstallDeps script;
    const CommandOutcome r = script.run(list);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> allowed = PackagesOfList(list);
    ASSERT_FALSE(allowed.empty());
    // The lists of another architecture: the 32-bit one names i386 packages, the ARM ones theirs.
    const std::string architecture = list == "m32" ? "i386" : list == "arm64" || list == "armhf" ? list : "";
    const bool foreign = !architecture.empty();
    // Such a list names the native twin of each of its packages, and the C library.
    if (foreign) {
      const std::string suffix = ":" + architecture;
      for (const std::string &package : std::set<std::string>(allowed))
        if (package.ends_with(suffix)) allowed.insert(package.substr(0, package.size() - suffix.size()));
      allowed.insert({"libc6", "libc6-dev"});
    }
    EXPECT_EQ(script.aptCalls("update").size(), 1u);
    const std::vector<std::string> plans = script.aptCalls("plan");
    const std::vector<std::string> installs = script.aptCalls("install");
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_EQ(installs.size(), 1u);
    for (const std::string &call : {plans[0], installs[0]}) {
      EXPECT_NE(call.find(" --no-remove "), std::string::npos) << call;
      EXPECT_NE(call.find(" -o APT::Get::Upgrade-By-Source-Package=false "), std::string::npos) << call;
      EXPECT_NE(call.find(" --no-install-recommends "), std::string::npos) << call;
      EXPECT_EQ(NamedPackages(call), allowed) << call;
    }
    const std::vector<std::string> calls = script.calls();
    for (const char *other : {"i386", "arm64", "armhf"}) {
      const bool adds = std::find(calls.begin(), calls.end(), std::string("dpkg --add-architecture ") + other) != calls.end();
      EXPECT_EQ(adds, architecture == other) << other;
    }
    // The count is of apt's plan: five packages installed or upgraded, three of them upgraded.
    EXPECT_NE(r.out.find("installing 5 Debian packages (3 of them upgraded), log in build/apt.log\n"), std::string::npos)
        << r.out;
  }
}

TEST(InstallDeps, SaysWhatItUpgradesAndWhy) {
  InstallDeps product;
  const CommandOutcome r = product.run("product");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  upgrading libblkid1 from 2.38.1-5+b1 to 2.38.1-5+deb12u4: a package being installed needs this version\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  upgrading cmake from 3.25.1-1 to 3.25.1-1+deb12u1: named in the list\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  upgrading libc6 from 2.36-9+deb12u4 to 2.36-9+deb12u13: a package being installed needs this version\n"),
            std::string::npos)
      << r.out;
  // The 32-bit list names the C library itself, to keep it of one version with its i386 twin.
  InstallDeps m32;
  const CommandOutcome r32 = m32.run("m32");
  ASSERT_EQ(r32.status, 0) << r32.out << r32.err;
  EXPECT_NE(r32.out.find("  upgrading libc6 from 2.36-9+deb12u4 to 2.36-9+deb12u13: named so that it is of one version with its i386 twin\n"),
            std::string::npos)
      << r32.out;
}

TEST(InstallDeps, StopsWithTheNamesWhenThePlanWouldRemoveAPackage) {
  InstallDeps script;
  script.plan("removes.txt");
  const CommandOutcome r = script.run("m32");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("would remove 2 Debian packages, which conflict with them:\n  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Nothing was installed or removed."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("apt-get remove g++-aarch64-linux-gnu gcc-aarch64-linux-gnu"), std::string::npos) << r.err;
  EXPECT_TRUE(script.aptCalls("install").empty());
  // The plan without --no-remove was only simulated, to name what would go.
  const std::vector<std::string> plans = script.aptCalls("plan");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].find("--no-remove"), std::string::npos) << plans[1];
}

TEST(InstallDeps, WaitsWhileAnotherAptHoldsALockAndGivesUpInTheEnd) {
  InstallDeps waits;
  const CommandOutcome r = waits.run("package", "FAKE_APT_LOCKED=1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("waiting for another apt-get or dpkg to finish: Could not get lock /var/lib/apt/lists/lock"), std::string::npos)
      << r.err;
  EXPECT_EQ(waits.aptCalls("update").size(), 2u);
  EXPECT_EQ(waits.aptCalls("install").size(), 1u);

  InstallDeps givesUp;
  const CommandOutcome held = givesUp.run("package", "FAKE_APT_LOCKED=forever ZKT_APT_LOCK_WAIT=3");
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("apt-get update failed"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("Could not get lock /var/lib/apt/lists/lock"), std::string::npos) << held.err;
  EXPECT_TRUE(givesUp.aptCalls("plan").empty());
}

TEST(InstallDeps, DoesNothingWhenEveryPackageIsInstalled) {
  InstallDeps script;
  const CommandOutcome r = script.run("product m32 test", "FAKE_DPKG_INSTALLED=all");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(script.calls().empty());
}

TEST(InstallDeps, PrintsTheCommandsItWouldRun) {
  InstallDeps script;
  const CommandOutcome r = script.run("--print m32");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find("dpkg --add-architecture i386"), std::string::npos);
  EXPECT_NE(lines[1].find("apt-get update"), std::string::npos);
  EXPECT_NE(lines[2].find("apt-get -o APT::Get::Upgrade-By-Source-Package=false install --no-install-recommends --no-remove "),
            std::string::npos)
      << lines[2];
  std::set<std::string> allowed = PackagesOfList("m32");
  for (const std::string &package : std::set<std::string>(allowed))
    if (package.ends_with(":i386")) allowed.insert(package.substr(0, package.size() - 5));
  allowed.insert({"libc6", "libc6-dev"});
  std::set<std::string> named = NamedPackages(lines[2].substr(lines[2].find("apt-get")));
  EXPECT_EQ(named, allowed);
  EXPECT_TRUE(script.calls().empty());
}
