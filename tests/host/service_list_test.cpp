// The plug-in's list of host entry points and the host's list of services describe one interface:
// every entry point the plug-in reaches is served under the same name with the same signature, or
// is one the host deliberately lacks; every service is one the plug-in reaches or asks for directly.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/services/services.h"
#include "host/registration/signature.h"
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

// Asked for through the resolver by REALPluginMain itself, without a wrapper, as the plug-in
// calls them: the record version in, nothing out; nothing in, the host version out.
const std::vector<EntryPoint> kAskedDirectly = {
    {"RegisterPluginVersion", "void(i32)"},
    {"REALGetRBVersion", "f64()"},
};
// The host's global methods the plug-in loads by declaration, as it calls them: a string handle
// in, a 32-bit integer out.
const std::vector<EntryPoint> kLoadedByDeclaration = {
    {"LenB( s as string ) as integer", "i32(ptr)"},
    {"VarType(value As Variant) As Int32", "i32(ptr)"},
};

}  // namespace

TEST(ServiceLists, EveryEntryPointIsServedWithItsSignature) {
  std::vector<EntryPoint> all = pluginEntryPoints();
  all.insert(all.end(), kAskedDirectly.begin(), kAskedDirectly.end());
  for (const EntryPoint &e : all) {
    int index = serviceIndex(e.name);
    ASSERT_GE(index, 0) << e.name << " is not served";
    EXPECT_EQ(serviceTable()[index].signature(), e.signature) << e.name;
  }
}

TEST(ServiceLists, EveryHostMethodThePluginLoadsIsServedWithItsSignature) {
  for (const EntryPoint &m : kLoadedByDeclaration) {
    EXPECT_NE(hostGlobalMethod(m.name), nullptr) << m.name;
    EXPECT_EQ(hostGlobalMethodSignature(m.name), m.signature) << m.name;
  }
  EXPECT_EQ(hostGlobalMethodSignature("LenB(s as string) as double"), "") << "a declaration the host does not serve";
}

TEST(ServiceLists, EveryServiceIsReachedByThePlugin) {
  std::set<std::string> reached;
  for (const EntryPoint &e : pluginEntryPoints()) reached.insert(e.name);
  for (const EntryPoint &e : kAskedDirectly) reached.insert(e.name);
  for (int i = 0; i < int(Service::Count); ++i) {
    std::string name = serviceTable()[i].name;
    EXPECT_TRUE(reached.count(name)) << name << " is served but never reached";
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

// The manual's list of the services our host serves is the list of those the plug-in uses.
TEST(ServiceLists, TheManualNamesTheServicesThePluginUses) {
  std::ifstream in(ZKT_MANUAL);
  const std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t start = manual.find("\n## Services\n");
  ASSERT_NE(start, std::string::npos);
  const std::string section = manual.substr(start, manual.find("\n## ", start + 1) - start);
  std::set<std::string> listed;
  const size_t listStart = section.find("gives): ");
  ASSERT_NE(listStart, std::string::npos) << section;
  const std::string list = section.substr(listStart, section.find(". ", listStart) - listStart);
  for (size_t open = list.find('`'); open != std::string::npos;) {
    const size_t close = list.find('`', open + 1);
    if (close == std::string::npos) break;
    listed.insert(list.substr(open + 1, close - open - 1));
    open = list.find('`', close + 1);
  }
  std::set<std::string> used;
  for (const EntryPoint &e : pluginEntryPoints()) used.insert(e.name);
  for (const EntryPoint &e : kAskedDirectly) used.insert(e.name);
  EXPECT_EQ(listed, used);
  std::set<std::string> served;
  for (const std::string &name : Host::serviceNames()) served.insert(name);
  EXPECT_EQ(served, used) << "the host serves what the plug-in uses, no more";
}
