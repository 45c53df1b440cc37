// The plug-in's list of host entry points and the host's list of services describe one interface:
// every entry point the plug-in reaches is served under the same name with the same signature, or
// is one the host deliberately lacks; every service is one the plug-in reaches or asks for directly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/services.h"
#include "host/signature.h"
#include "plugin/host_services.h"

using namespace zkthost;

namespace {

struct EntryPoint {
  const char *name;
  std::string signature;
};

const std::vector<EntryPoint> &pluginEntryPoints() {
  static const std::vector<EntryPoint> entries = {
#define HOST_ENTRY(name, result, params) {#name, machineSignature<zkt_entry::name##_fn>()},
#include "plugin/host_entry_points.def"
#undef HOST_ENTRY
  };
  return entries;
}

// Folder items are not served by this host yet; the plug-in's wrappers give their defaults.
const std::set<std::string> kLackedDeliberately = {
    "REALFSSpecFromFolderItem",
    "FolderItemFromFSSpec",
    "REALFSRefFromFolderItem",
    "REALFolderItemFromParentFSRef",
};
// Asked for through the resolver by REALPluginMain itself, without a wrapper.
const std::set<std::string> kAskedDirectly = {"RegisterPluginVersion", "REALGetRBVersion"};

}  // namespace

TEST(ServiceLists, EveryEntryPointIsServedWithItsSignatureOrLackedOnPurpose) {
  for (const EntryPoint &e : pluginEntryPoints()) {
    int index = serviceIndex(e.name);
    if (index < 0) {
      EXPECT_TRUE(kLackedDeliberately.count(e.name)) << e.name << " is not served";
      continue;
    }
    EXPECT_EQ(serviceTable()[index].signature(), e.signature) << e.name;
  }
}

TEST(ServiceLists, EveryServiceIsReachedByThePlugin) {
  std::set<std::string> reached;
  for (const EntryPoint &e : pluginEntryPoints()) reached.insert(e.name);
  for (int i = 0; i < int(Service::Count); ++i) {
    std::string name = serviceTable()[i].name;
    EXPECT_TRUE(reached.count(name) || kAskedDirectly.count(name)) << name << " is served but never reached";
    EXPECT_EQ(serviceIndex(name.c_str()), i);
  }
}

TEST(ServiceLists, SignaturesAreWrittenAsTheMachinePassesThem) {
  EXPECT_EQ(machineSignature<int (*)(void *, uint32_t, const char *)>(), "i32(ptr,u32,ptr)");
  EXPECT_EQ(machineSignature<double (*)()>(), "f64()");
  EXPECT_EQ(machineSignature<void (*)(int64_t, uint8_t)>(), "void(i64,u8)");
  enum class Small : int16_t {};
  EXPECT_EQ(machineSignature<Small (*)(void (*)(int))>(), "i16(ptr)");
}
