// Loading and registration: what the host receives, in what order, and what a host that lacks
// services gets instead.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "plugin/host_services.h"
#include "plugin/plugin_entry.h"
#include "plugin/registration_tables.h"
#include "tests/support/host_fixture.h"

using zkthost::RegistrationEvent;

namespace {

int gNullLookups = 0;
void *KnowsNothing(const char *) {
  ++gNullLookups;
  return nullptr;
}

}  // namespace

TEST(RegistrationWithoutHost, ResolverThatKnowsNothingLeavesDefaultsEverywhere) {
  REALPluginMain(&KnowsNothing);
  EXPECT_EQ(gResolver, &KnowsNothing);
  EXPECT_EQ(rbversion_rbversion, 0.0);
  EXPECT_GT(gNullLookups, 0);

  REALstringData record{reinterpret_cast<const void *>(0x1234), 77, 88};
  auto s = reinterpret_cast<REALstring>(0x5678);
  EXPECT_FALSE(REALGetStringData(s, 0x08000100, &record));
  EXPECT_EQ(record.data, reinterpret_cast<const void *>(0x1234));
  EXPECT_EQ(record.length, 77u);
  EXPECT_EQ(record.encoding, 88u);
  EXPECT_EQ(REALGetStringEncoding(s), 0u);
  EXPECT_EQ(REALConvertString(s, 0), nullptr);
  EXPECT_EQ(originalREALBuildString("ab", 2), nullptr);
  EXPECT_EQ(REALnewInstance("Object"), nullptr);
  EXPECT_EQ(REALGetClassRef("Object"), nullptr);
  EXPECT_FALSE(REALObjectIsA(nullptr, nullptr));
  int32_t value = 5;
  EXPECT_FALSE(REALGetPropValue(nullptr, "Type", &value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(REALGetArrayUBound(nullptr), 0);
  EXPECT_EQ(REALCreateArray(kREALArrayTypeString, 2), nullptr);
  EXPECT_EQ(REALLoadFrameworkMethod("LenB( s as string ) as integer"), nullptr);
  EXPECT_EQ(REALNewMemoryBlock(4), nullptr);
  EXPECT_EQ(REALMemoryBlockGetPtr(nullptr), nullptr);
  EXPECT_EQ(REALMemoryBlockGetSize(nullptr), 0);
  EXPECT_FALSE(REALFSRefFromFolderItem(nullptr, nullptr, nullptr));
  // Services that give nothing back simply do nothing.
  REALLockString(s);
  REALUnlockObject(nullptr);
  REALYieldToRB();
  REALInsertArrayValue(nullptr, 0, nullptr);
}

class Registration : public HostTest {};

TEST_F(Registration, HostReceivesVersionThenClassesThenExtensionThenMethodsInTableOrder) {
  host.setVersion(2013.0);
  loadPlugin();
  EXPECT_EQ(rbversion_rbversion, 2013.0);
  const auto &events = host.registry().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, RegistrationEvent::Kind::PluginVersion);
  EXPECT_EQ(events[0].value, 9);

  std::vector<std::string> expected;
  for (REALclassDefinition *cls : pluginClasses()) expected.push_back(std::string("class ") + cls->name);
  expected.push_back("extension folderitem");
  for (const REALmethodDefinition &m : globalMethods()) expected.push_back(std::string("method ") + m.declaration);

  std::vector<std::string> received;
  for (size_t i = 1; i < events.size(); ++i) {
    const RegistrationEvent &e = events[i];
    ASSERT_NE(e.kind, RegistrationEvent::Kind::Refused) << e.name;
    const char *kind = e.kind == RegistrationEvent::Kind::Class ? "class " : e.kind == RegistrationEvent::Kind::Extension ? "extension " : "method ";
    received.push_back(kind + e.name);
  }
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(host.registry().diagnostics().empty());

  // The instance sizes the host reserves, rounded up to 16. The list keeps its read position
  // beside Count and the first node, two more words.
  const std::map<std::string, intptr_t> sizes = {{"StdoutZKT", 0},
                                                 {"StdinZKT", 0},
                                                 {"StyleDataZKT", 96},
                                                 {"StyleDataListZKT", sizeof(void *) == 8 ? 32 : 16},
                                                 {"TimeZoneZKT", 32}};
  for (const RegistrationEvent &e : events)
    if (e.kind == RegistrationEvent::Kind::Class) {
      ASSERT_TRUE(sizes.count(e.name)) << e.name;
      EXPECT_EQ(e.value, sizes.at(e.name)) << e.name;
    }
}

TEST_F(Registration, MissingVersionServiceLeavesZeroAndRegistersEverything) {
  host.setVersion(std::nullopt);
  loadPlugin();
  EXPECT_EQ(rbversion_rbversion, 0.0);
  EXPECT_EQ(host.lookups("REALGetRBVersion"), 1);
  EXPECT_EQ(host.registry().pluginVersion(), 9);
  EXPECT_EQ(host.registry().globalMethods().size(), globalMethods().size());
  EXPECT_EQ(host.registry().pluginClasses().size(), pluginClasses().size());
}

TEST_F(Registration, WithoutClassRegistrationTheExtensionAndMethodsStillArrive) {
  host.withhold("PluginRegisterClass");
  host.withhold("RegisterPluginVersion");
  loadPlugin();
  EXPECT_FALSE(host.registry().pluginVersion().has_value());
  EXPECT_TRUE(host.registry().pluginClasses().empty());
  size_t extensions = 0;
  for (auto &e : host.registry().events()) extensions += e.kind == RegistrationEvent::Kind::Extension;
  EXPECT_EQ(extensions, 1u);
  EXPECT_EQ(host.registry().globalMethods().size(), globalMethods().size());
}

TEST_F(Registration, InstanceSizesAreRoundedUpToSixteenOnceAndWrittenBack) {
  loadPlugin();
  struct Case {
    const char *name;
    intptr_t size, registered;
  };
  // The host keeps the records for the process's life, so they are static here too.
  static const Case cases[] = {{"R0", 0, 0},    {"R1", 1, 16},   {"R8", 8, 16},  {"R16", 16, 16},
                               {"R17", 17, 32}, {"R32", 32, 32}, {"R84", 84, 96}};
  static REALclassDefinition records[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    REALclassDefinition &record = records[i];
    record.version = kREALrecordVersion;
    record.name = c.name;
    record.dataSize = c.size;
    record.flags = kREALstandardFlags;
    MyREALRegisterClass(&record);
    EXPECT_EQ(record.dataSize, c.registered) << c.size;
    ASSERT_FALSE(host.registry().events().empty());
    EXPECT_EQ(host.registry().events().back().name, c.name);
    EXPECT_EQ(host.registry().events().back().value, c.registered);
    EXPECT_NE(record.dataOffset, 0) << "the host writes the instance-data position into word 5";
  }
}

TEST_F(Registration, LoadableModuleRegistersAsTheInProcessCopy) {
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_PLUGIN_MODULE, &error)) << error;
  EXPECT_EQ(host.registry().pluginVersion(), 9);
  EXPECT_EQ(host.registry().globalMethods().size(), globalMethods().size());
}
