// The one loader of plug-in modules: a module loaded already comes again from a private copy,
// an entry point that is data is not called, and a plug-in is a regular file the host's 32-bit
// sizes can hold, a name without a slash a file in the working directory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "host/services/encodings.h"
#include "host/plugin_memory.h"
#include "host/registration/definitions.h"
#include "tests/host/strictness_support.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

// A second host in the process gets the plug-in with its caches empty, from a private copy that is
// gone as soon as it is loaded.
TEST(HostLoading, AModuleLoadedAlreadyIsLoadedAgainFromACopyThatIsRemoved) {
  TempFolder folder;
  setenv("TMPDIR", folder.path().c_str(), 1);
  std::string error;
  for (int load = 0; load < 2; ++load) {
    Host host;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("misbehaving_plugin"), &error)) << error;
    // With the first load's cache, this call would reach a service the second host never handed out.
    EXPECT_EQ(host.call("BuildCachedZKT").result.bytes(), "x");
    EXPECT_TRUE(faultsAre(host, {})) << "load " << load;
    EXPECT_EQ(HostControls(host).lookups("REALBuildString"), 1) << "load " << load;
  }
  EXPECT_EQ(rmdir(folder.path().c_str()), 0) << "the temporary folder is left empty";
}

TEST(HostLoading, AnEntryPointThatIsDataIsNotCalled) {
  {
    Host host;
    std::string error;
    EXPECT_FALSE(host.loadModule(ZKT_FIXTURE("data_entry_plugin"), &error));
    EXPECT_EQ(error, "REALPluginMain is not a function");
    EXPECT_TRUE(host.faults().empty() && host.leaks().empty()) << host.ledgerReport();
  }
  const CommandOutcome run =
      runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + quoted(ZKT_FIXTURE("data_entry_plugin")) + " describe");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("REALPluginMain is not a function"), std::string::npos) << run.err;
}

// The one loader's rules, for every caller: a plug-in is a regular file the host's 32-bit sizes
// can hold, and a name without a slash is a file in the working directory.
TEST(HostLoading, AFileLargerThanTheHostsSizesIsRefusedUnread) {
  TempFolder folder;
  const std::string huge = folder / "huge.so";
  // Sparse: one byte more than 2^31 - 1 takes no room on the disk.
  FILE *f = fopen(huge.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(truncate(huge.c_str(), off_t(INT32_MAX) + 1), 0);
  Host host;
  std::string error;
  EXPECT_FALSE(host.loadModule(huge, &error));
  EXPECT_EQ(error, huge + " is 2147483648 bytes, more than a plug-in may be (2147483647)");
}

TEST(HostLoading, ANameWithoutASlashIsAFileInTheWorkingDirectory) {
  TempFolder folder;
  const std::string copy = folder / "copy.so";
  ASSERT_EQ(runCommand("cp " + quoted(ZKT_FIXTURE("misbehaving_plugin")) + " " + quoted(copy)).status, 0);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  {
    Host host;
    std::string error;
    EXPECT_TRUE(host.loadModule("copy.so", &error)) << error;
    EXPECT_FALSE(host.registry().globalMethods().empty());
    EXPECT_TRUE(host.faults().empty() && host.leaks().empty()) << host.ledgerReport();
  }
  unlink(copy.c_str());
  EXPECT_EQ(rmdir(folder.path().c_str()), 0);
}
