// Loading and registration: what the host receives, in what order, and what a host that lacks
// services gets instead.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin/host_services.h"
#include "plugin/plugin_entry.h"
#include "styledata/style_data_classes.h"
#include "timezone/timezone_class.h"
#include "tests/support/host_fixture.h"

using zkthost::RegistrationEvent;

namespace {

// Counts the names the resolver below was asked for, so the test can tell that loading really
// consulted it.
int gNullLookups = 0;
void *KnowsNothing(const char *) {
  ++gNullLookups;
  return nullptr;
}

}  // namespace

// Runs the plug-in's entry point with a resolver that answers null to every name. Loading must
// still finish, and each wrapper called afterwards must return its default (false, 0 or null)
// instead of calling through a null address.
TEST(RegistrationWithoutHost, ResolverThatKnowsNothingLeavesDefaultsEverywhere) {
  REALPluginMain(&KnowsNothing);
  EXPECT_EQ(gResolver, &KnowsNothing);
  EXPECT_EQ(rbversion_rbversion, 0.0);
  EXPECT_GT(gNullLookups, 0);

  // The addresses here are made up and point at nothing, so a wrapper that read through them would
  // crash. The values 77 and 88 are markers: a failed call must leave the caller's record as it
  // was.
  REALstringData record{reinterpret_cast<const void *>(0x1234), 77, 88, REALstringDataFiller::none};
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
  // Starts at 5 rather than 0, so that a wrapper that cleared the output on failure would be
  // noticed.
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

// The tests load the plug-in themselves instead of leaving it to the fixture, because a service
// has to be withheld, or the host's version set, before loading for it to have an effect.
class Registration : public HostTest {};

// What the host must receive, written out by hand row by row rather than read from the plug-in's
// own records, so that a swapped, missing or mistyped row fails. Classes and methods that come
// later get their rows here, in their places, as they are registered.
namespace expected {

// One expected class registration. The size is compared as text inside the event line, for example
// "class StyleDataZKT size 96".
struct ClassRow {
  const char *name;
  intptr_t size;  // as the host reserves it, rounded up to 16
};
// The list keeps its read position beside Count and the first node (README, departures).
const ClassRow kClasses[] = {
    {"StdoutZKT", 0},
    {"StdinZKT", 0},
    {"StyleDataZKT", 96},
    {"StyleDataListZKT", 32},
    {"TimeZoneZKT", 32},
};

// Lower case, because the event text is compared exactly with the name in the plug-in's record.
// The last record test finds the same class as "FolderItem".
const char *const kExtendedClass = "folderitem";

// One expected method record: the declaration must match character for character, spaces and
// default values included, and word4 is the record's fourth word, which the host reports as the
// method's flags.
struct MethodRow {
  const char *declaration;
  intptr_t word4;
};
// The FolderItem extension's methods, in table order.
const std::vector<MethodRow> kExtensionMethods = {
    {"VolumeUUIDZKT as string", 4},
    {"DisplayPathZKT(delimiter as string = \"/\") as string", 4},
    {"NameExtensionZKT as string", 4},
    {"NameWithoutExtensionZKT as string", 4},
    {"VolumeSizeKBZKT as Int64", 4},
    {"VolumeSizeZKT as Int64", 4},
    {"VolumeFreeSizeKBZKT as Int64", 4},
    {"VolumeFreeSizeZKT as Int64", 4},
    {"FSSpecZKT as memoryblock", 4},
    {"FSRefZKT as memoryblock", 4},
    {"FSRefNameZKT(byref name as string) as memoryblock", 4},
    {"IsFileDataForkOpenReadWriteZKT as boolean", 4},
    {"IsFileResourceForkOpenReadWriteZKT as boolean", 4},
};

// The global methods, in registration order.
const MethodRow kGlobalMethods[] = {
    {"GetVariantArrayUboundZKT(v as variant) as integer", 4},
    {"GetVariantArrayValueZKT(v as variant, index as integer) as variant", 4},
    {"ArrayIsAZKT(v as variant, ClassName as string) as boolean", 4},
    {"ObjectIsAZKT(o as object, ClassName as string) as boolean", 4},
    {"SetCurrentWorkingDirectoryZKT(path as folderitem) as boolean", 4},
    {"DecompileMacStyleDataZKT(text as string, styles as string) as StyleDataListZKT", 4},
    {"DecompileWinStyleDataZKT(text as string, styles as string) as StyleDataListZKT", 4},
    {"GetHash32ZKT(s as string) as UInt32", 4},
    {"GetEncodingOfStringZKT(s as string) as UInt32", 4},
    {"SetEncodingOfStringZKT(s as string, encoding as UInt32)", 4},
    {"StringFromOSTypeZKT(value as integer) as string", 4},
    {"OSTypeFromStringZKT(str as string) as integer", 4},
    {"StringToMemoryBlockZKT(s as string) as memoryblock", 4},
    {"MemoryBlockToStringZKT(s as memoryblock) as string", 4},
    {"MemoryBlockToStringWithLengthZKT(s as memoryblock,len as integer) as string", 4},
    {"CloneStringZKT(s as string) as string", 4},
    {"CloneMemoryBlockZKT(s as memoryblock) as memoryblock", 4},
    {"CloneMemoryBlockWithLengthZKT(s as memoryblock,len as integer) as memoryblock", 4},
    {"ReturnErrPtrZKT as Integer", 4},
    {"ReturnOutPtrZKT as Integer", 4},
    {"ReturnInPtrZKT as Integer", 4},
    {"BitwiseXORStringBytesZKT(s as string, v as integer) as string", 4},
    {"SleepZKT(time as double)", 4},
    {"DelayZKT(time as double)", 4},
    {"DelayZKT(time as double, mode as integer)", 4},
    {"ShowCursorZKT", 4},
    {"HideCursorZKT", 4},
    {"ObscureCursorZKT", 4},
    {"GetDoubleClickIntervalZKT as integer", 4},
    {"NewFolderItemFSSpecZKT(fsspec as memoryblock) as FolderItem", 4},
    {"NewFolderItemFSRefZKT(fsref as memoryblock) as FolderItem", 4},
    {"NewFolderItemFSRefNameZKT(fsref as memoryblock,name as string) as FolderItem", 4},
    {"BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()", 0},
};

}  // namespace expected

// Compares the host's log of registrations with the tables above in two passes: first the order
// and names of all events as lines of text, then the fourth word of each method, which those lines
// do not show.
TEST_F(Registration, HostReceivesVersionThenClassesThenExtensionThenMethodsInTableOrder) {
  // Five classes, one extension of 13 methods, 33 global methods.
  ASSERT_EQ(std::size(expected::kClasses), 5u);
  // The counts are repeated as literals so that a row dropped from both the table and the plug-in
  // still fails.
  ASSERT_EQ(expected::kExtensionMethods.size(), 13u);
  ASSERT_EQ(std::size(expected::kGlobalMethods), 33u);
  host.setVersion(2013.0);
  loadPlugin();
  EXPECT_EQ(rbversion_rbversion, 2013.0);
  EXPECT_TRUE(host.registry().diagnostics().empty());

  // The whole sequence of registrations, each written as the host saw it.
  std::vector<std::string> want{"version 9"};
  // These loops fix the required order: all classes, then the one extension, then the global
  // methods. The extension adds a single line that carries its method count, so its methods are
  // checked separately further down.
  for (const expected::ClassRow &c : expected::kClasses)
    want.push_back(std::string("class ") + c.name + " size " + std::to_string(c.size));
  want.push_back(std::string("extension ") + expected::kExtendedClass + " methods " +
                 std::to_string(expected::kExtensionMethods.size()));
  for (const expected::MethodRow &m : expected::kGlobalMethods) want.push_back(std::string("method ") + m.declaration);

  // Each event is written in the same wording as the expected lines. A refused registration
  // becomes a line that the expected list never holds, so it fails the comparison and shows its
  // name and place.
  std::vector<std::string> got;
  for (const RegistrationEvent &e : host.registry().events()) {
    switch (e.kind) {
      case RegistrationEvent::Kind::PluginVersion: got.push_back("version " + std::to_string(e.value)); break;
      case RegistrationEvent::Kind::Class: got.push_back("class " + e.name + " size " + std::to_string(e.value)); break;
      case RegistrationEvent::Kind::Extension:
        got.push_back("extension " + e.name + " methods " + std::to_string(e.value));
        break;
      case RegistrationEvent::Kind::Method: got.push_back("method " + e.name); break;
      case RegistrationEvent::Kind::Refused: got.push_back("refused " + e.name); break;
    }
  }
  // Comparing the two lists whole catches a missing, extra, repeated or swapped registration
  // alike.
  EXPECT_EQ(got, want);

  // Word 4 of every method record, as the host received it.
  const std::vector<zkthost::MethodInfo> &globals = host.registry().globalMethods();
  // This has to be fatal: the loop runs to the host's count and indexes the expected table with
  // it, so a longer list would read past the table's end.
  ASSERT_EQ(globals.size(), std::size(expected::kGlobalMethods));
  for (size_t i = 0; i < globals.size(); ++i) {
    EXPECT_EQ(globals[i].text, expected::kGlobalMethods[i].declaration) << "row " << i + 1;
    EXPECT_EQ(globals[i].flags, expected::kGlobalMethods[i].word4) << expected::kGlobalMethods[i].declaration;
  }
  const zkthost::ClassInfo *extended = host.registry().findClass(expected::kExtendedClass);
  ASSERT_NE(extended, nullptr);
  ASSERT_EQ(extended->extensionMethods.size(), expected::kExtensionMethods.size());
  for (size_t i = 0; i < extended->extensionMethods.size(); ++i) {
    EXPECT_EQ(extended->extensionMethods[i].text, expected::kExtensionMethods[i].declaration) << "row " << i + 1;
    EXPECT_EQ(extended->extensionMethods[i].flags, expected::kExtensionMethods[i].word4)
        << expected::kExtensionMethods[i].declaration;
  }
}

// Without a version from the host, loading goes on: the version variable stays at 0.0, the name is
// looked up just once, and the registrations arrive in their usual numbers.
TEST_F(Registration, MissingVersionServiceLeavesZeroAndRegistersEverything) {
  host.setVersion(std::nullopt);
  loadPlugin();
  EXPECT_EQ(rbversion_rbversion, 0.0);
  EXPECT_EQ(controls.lookups("REALGetRBVersion"), 1);
  EXPECT_EQ(host.registry().pluginVersion(), 9);
  EXPECT_EQ(host.registry().globalMethods().size(), 33u);
  EXPECT_EQ(host.registry().pluginClasses().size(), 5u);
}

// Withholds two services at once to show that registrations do not depend on one another. The
// plug-in's version then stays unset, which differs from a version of 0, and no class arrives, yet
// the extension and the 33 methods do.
TEST_F(Registration, WithoutClassRegistrationTheExtensionAndMethodsStillArrive) {
  controls.withhold("PluginRegisterClass");
  controls.withhold("RegisterPluginVersion");
  loadPlugin();
  EXPECT_FALSE(host.registry().pluginVersion().has_value());
  EXPECT_TRUE(host.registry().pluginClasses().empty());
  size_t extensions = 0;
  // The comparison adds 1 for an extension event and 0 for any other, so the sum is the number of
  // extensions.
  for (auto &e : host.registry().events()) extensions += e.kind == RegistrationEvent::Kind::Extension;
  EXPECT_EQ(extensions, 1u);
  EXPECT_EQ(host.registry().globalMethods().size(), 33u);
}

// Drives the registration wrapper directly with small records. A size moves up to the next
// multiple of 16 and a size that is already a multiple stays: 1 gives 16, 16 stays 16, 17 gives
// 32, 84 gives 96, and 0 stays 0.
TEST_F(Registration, InstanceSizesAreRoundedUpToSixteenOnceAndWrittenBack) {
  loadPlugin();
  struct Case {
    const char *name;
    intptr_t size, registered;
  };
  // The host keeps the records for the process's life, so they are static here too.
  static const Case cases[] = {{"R0", 0, 0},    {"R1", 1, 16},   {"R8", 8, 16},  {"R16", 16, 16},
                               {"R17", 17, 32}, {"R32", 32, 32}, {"R84", 84, 96}};
  // Each case needs a record of its own because registering changes it: dataSize is overwritten
  // with the rounded size and dataOffset with the host's position.
  static REALclassDefinition records[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    REALclassDefinition &record = records[i];
    record.version = kREALrecordVersion;
    record.name = c.name;
    record.dataSize = c.size;
    record.flags = kREALstandardFlags;
    // The rounded size must show up in two places, in the caller's record and in the event the
    // host logged, so the checks below read both.
    MyREALRegisterClass(&record);
    EXPECT_EQ(record.dataSize, c.registered) << c.size;
    // Guards the calls to back() that follow, which are undefined on an empty list.
    ASSERT_FALSE(host.registry().events().empty());
    EXPECT_EQ(host.registry().events().back().name, c.name);
    EXPECT_EQ(host.registry().events().back().value, c.registered);
    EXPECT_NE(record.dataOffset, 0) << "the host writes the instance-data position into word 5";
  }
}

// Loads the plug-in from its module file instead of the copy linked into the test program, and
// expects the same version and method count from it.
TEST_F(Registration, LoadableModuleRegistersAsTheInProcessCopy) {
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_PLUGIN_MODULE, &error)) << error;
  EXPECT_EQ(host.registry().pluginVersion(), 9);
  EXPECT_EQ(host.registry().globalMethods().size(), 33u);
}

// The records of the console and time zone classes as the host keeps them, written out by hand:
// their shared methods and properties in order, and the words that every record holds alike.
TEST_F(Registration, ConsoleAndTimeZoneClassRecordsAreExact) {
  loadPlugin();
  struct ClassRow {
    const char *name;
    bool constructor, destructor;
    std::vector<const char *> sharedMethods;
  };
  // The shared methods are listed in the order of the class's own table. StdoutZKT and StdinZKT
  // have Flush and the console calls in different orders, so a row must not be moved to make the
  // two lists look alike.
  const ClassRow classes[] = {
      {"StdoutZKT", false, true,
       {"Flush", "Write(data as string)", "AttachConsole(ProcessID as integer = -1) as integer",
        "FreeConsole as integer"}},
      {"StdinZKT", false, true,
       {"FreeConsole as integer", "AttachConsole(ProcessID as integer = -1) as integer", "Flush",
        "IsReady as boolean", "Read(count as integer) as string", "GetCharacter as integer",
        "ReadInteger(byref value as integer) as integer", "ReadDouble(byref value as double) as integer",
        "ReadString(byref value as string) as integer"}},
      {"TimeZoneZKT", true, false, {}},
  };
  for (const ClassRow &c : classes) {
    SCOPED_TRACE(c.name);
    const zkthost::ClassInfo *cls = host.registry().findClass(c.name);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->record.words[0], 9) << "word 1";
    EXPECT_EQ(cls->record.words[20], 4) << "word 21";
    // Words are numbered from 1 as in the record format, while the array starts at 0, hence the
    // word - 1. Words left out of this list are the ones that carry something: name, size, data
    // position, functions, tables and counts.
    for (int word : {3, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23}) {
      EXPECT_EQ(cls->record.words[size_t(word - 1)], 0) << "word " << word;
    }
    // Only the presence of the function is compared, since its address differs from load to load.
    EXPECT_EQ(cls->constructor != nullptr, c.constructor);
    EXPECT_EQ(cls->destructor != nullptr, c.destructor);
    EXPECT_TRUE(cls->methods.empty());
    ASSERT_EQ(cls->sharedMethods.size(), c.sharedMethods.size());
    for (size_t i = 0; i < c.sharedMethods.size(); ++i) {
      EXPECT_EQ(cls->sharedMethods[i].text, c.sharedMethods[i]) << "row " << i + 1;
      EXPECT_EQ(cls->sharedMethods[i].record.words[1], 0) << c.sharedMethods[i];
      EXPECT_EQ(cls->sharedMethods[i].flags, 4) << c.sharedMethods[i];
    }
    // The time zone class is exempt because it does have properties, which the table below checks
    // one by one.
    if (std::string(c.name) != "TimeZoneZKT") {
      EXPECT_TRUE(cls->properties.empty());
    }
  }

  struct PropertyRow {
    const char *name, *type;
    bool direct;
    intptr_t field;  // where the host reads a direct field; the getter's parameter otherwise
  };
  // The four direct fields are 32-bit integers laid end to end from the start of the instance
  // data, at 0, 4, 8 and 12. Latitude and Longitude go through getter functions, so their 0 is a
  // parameter and not a position.
  const PropertyRow properties[] = {
      {"GmtDeltaTotalseconds", "Integer", true, 0}, {"GmtDeltaSeconds", "Integer", true, 4},
      {"GmtDeltaMinutes", "Integer", true, 8},      {"GmtDeltaHours", "Integer", true, 12},
      {"Latitude", "Double", false, 0},             {"Longitude", "Double", false, 0},
  };
  const zkthost::ClassInfo *zone = host.registry().findClass("TimeZoneZKT");
  ASSERT_NE(zone, nullptr);
  ASSERT_EQ(zone->properties.size(), std::size(properties));
  for (size_t i = 0; i < std::size(properties); ++i) {
    const PropertyRow &want = properties[i];
    const zkthost::PropertyInfo &got = zone->properties[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.typeText, want.type);
    EXPECT_EQ(got.direct, want.direct);
    // A direct property must have no getter function and a computed one must have one; a property
    // with both or neither fails.
    EXPECT_EQ(got.getter != nullptr, !want.direct);
    EXPECT_EQ(got.param, want.field);
    EXPECT_FALSE(got.writable) << "no setter";
    EXPECT_EQ(got.setter, nullptr);
    EXPECT_EQ(got.record.words[3], 6) << "word 4";
    // Word 7 is not in this list, as it holds the field position or getter parameter compared
    // above.
    for (int word : {1, 8, 9, 10}) {
      EXPECT_EQ(got.record.words[size_t(word - 1)], 0) << "word " << word;
    }
  }
}

namespace {

// Loads the module into a host of its own, calls a method that reads a string through a
// wrapper, and tells how often the plug-in asked the resolver for that wrapper's entry point.
int StringDataLookupsOfAFreshLoad() {
  // A host and controls made here start with their counts at zero, so the number returned at the
  // end belongs to this load alone.
  zkthost::Host host;
  zkthost::HostControls controls(host);
  std::string error;
  if (!host.loadModule(ZKT_PLUGIN_MODULE, &error)) {
    ADD_FAILURE() << error;
    // No lookup count can be -1, so the caller's comparison fails as well.
    return -1;
  }
  zkthost::CallResult r = host.call("CloneStringZKT", {host.utf8("abc")});
  EXPECT_TRUE(r.ok()) << r.error;
  // Dropping the call's result releases the string it holds; otherwise the leak check on the next
  // line would report that string.
  r = zkthost::CallResult();
  EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
  return controls.lookups("PluginGetStringData");
}

}  // namespace

// Shows that a first load uses the file at its own path and not a copy elsewhere, which matters
// for libraries found relative to the module.
TEST(ModuleLoading, TheModuleIsLoadedWhereItLiesSoItFindsItsLibrariesBesideIt) {
  zkthost::Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_PLUGIN_MODULE, &error)) << error;
  // With RTLD_NOLOAD, dlopen loads nothing: it returns a handle only if the module is already in
  // the process, and null otherwise. A handle it does return counts as one more reference, so it
  // has to be closed.
  void *inPlace = dlopen(ZKT_PLUGIN_MODULE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(inPlace, nullptr) << "the module at its own path is the one loaded";
  if (inPlace != nullptr) dlclose(inPlace);
  EXPECT_EQ(host.registry().globalMethods().size(), 33u);
}

// Keeps the module in memory after its first host is gone and then loads it a second time. Entry
// points cached by the first load belong to a host that no longer exists, so the second load must
// begin with caches of its own.
TEST(ModuleLoading, AModuleStillLoadedIsCopiedSoTheNextLoadStartsWithEmptyCaches) {
  void *held = nullptr;
  {
    zkthost::Host host;
    zkthost::HostControls controls(host);
    ASSERT_TRUE(host.loadModule(ZKT_PLUGIN_MODULE));
    EXPECT_TRUE(host.call("CloneStringZKT", {host.utf8("abc")}).ok());
    // One lookup here proves that this load has filled its cache for the entry point, without
    // which the check at the end would show nothing.
    EXPECT_EQ(controls.lookups("PluginGetStringData"), 1);
    // Holding the module keeps it loaded past this host, its caches filled.
    held = dlopen(ZKT_PLUGIN_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(held, nullptr);
    // This has to run inside the block, while the host and its ledger still exist.
    EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
  }
  // Had the second load reused the filled caches, the count would be 0; a failed load gives -1.
  EXPECT_EQ(StringDataLookupsOfAFreshLoad(), 1) << "the next load asks the resolver anew";
  // Gives back the reference taken inside the block, so the module does not stay loaded for later
  // tests.
  dlclose(held);
}

namespace {

// Words 1 to 4 of a method record as the host received them: a function, 0, the declaration, and
// word 4 as the row states.
void ExpectMethodWords(const zkthost::MethodInfo &method, intptr_t word4) {
  // Shared by the class, extension and global method checks. The non-null assertions come before
  // the string comparisons because words hold plain integers, and a 0 read as a text pointer would
  // crash.
  const auto &w = method.record.words;
  SCOPED_TRACE(method.text);
  EXPECT_NE(w[0], 0);
  EXPECT_EQ(w[1], 0);
  ASSERT_NE(w[2], 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(w[2]), method.text.c_str());
  EXPECT_EQ(w[3], word4);
}

}  // namespace

// Every record's words as the host received them, on either word size: five classes, one
// extension of 13 methods and 33 global methods, each word as the record format puts it. The
// original host is 32-bit: there the records are runs of 32-bit words exactly, and the instance
// sizes come from the 32-bit layouts.
TEST_F(Registration, TheHostReceivesEveryRecordWordAsTheFormatPutsIt) {
  // Checked only in 32-bit builds, where a word takes 4 bytes: 25 words make the class record 100
  // bytes, 4 words the method record 16, and 10 words the property record 40.
  if constexpr (sizeof(void *) == 4) {
    EXPECT_EQ(sizeof(REALclassDefinition), 100u);
    EXPECT_EQ(sizeof(REALmethodDefinition), 16u);
    EXPECT_EQ(sizeof(REALpropertyDefinition), 40u);
    // The layouts the instance sizes come from, before rounding.
    EXPECT_EQ(sizeof(StyleDataInstance), 84u);
    // Five 4-byte fields make 20 bytes, which registration rounds up to the 32 expected for this
    // class below.
    EXPECT_EQ(sizeof(StyleDataListInstance), 20u)
        << "Count, the read position's version, the first node, the last node found and its index";
    EXPECT_EQ(sizeof(timezoneInstance), 32u);
  }
  loadPlugin();
  ASSERT_TRUE(host.registry().diagnostics().empty());

  // As a signed word, -1 has every bit set. In the getter or setter word it marks a property that
  // the host reads or writes directly in the instance data.
  constexpr intptr_t kAllBits = -1;
  struct ClassRow {
    const char *name;
    intptr_t size;  // on 32 bits; on 64 bits at least this
    bool constructor, destructor;
    intptr_t properties, methods, sharedMethods;
  };
  const ClassRow classes[] = {
      {"StdoutZKT", 0, false, true, 0, 0, 4},        {"StdinZKT", 0, false, true, 0, 0, 9},
      {"StyleDataZKT", 96, false, true, 21, 0, 0},    {"StyleDataListZKT", 32, false, true, 1, 1, 0},
      {"TimeZoneZKT", 32, true, false, 6, 0, 0},
  };
  const std::vector<zkthost::ClassInfo *> &got = host.registry().pluginClasses();
  // Fatal, because the loop below indexes both lists up to 5.
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const ClassRow &c = classes[i];
    const zkthost::ClassInfo &cls = *got[i];
    SCOPED_TRACE(c.name);
    const auto &w = cls.record.words;
    EXPECT_EQ(cls.name, c.name);
    EXPECT_EQ(w[0], 9) << "word 1";
    ASSERT_NE(w[1], 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(w[1]), c.name) << "word 2";
    EXPECT_EQ(w[2], 0) << "word 3";
    EXPECT_EQ(w[3] % 16, 0) << "word 4 is rounded before the host sees it";
    if constexpr (sizeof(void *) == 4) {
      // On 32 bits the size is known exactly, for instance 84 rounded up to 96. Pointers are wider
      // on 64 bits and may enlarge an instance, so the other branch only sets a lower bound.
      EXPECT_EQ(w[3], c.size) << "word 4";
    } else {
      EXPECT_GE(w[3], c.size) << "word 4";
    }
    EXPECT_NE(cls.dataOffset, 0) << "the host places the instance data";
    EXPECT_EQ(w[5] != 0, c.constructor) << "word 6";
    EXPECT_EQ(w[6] != 0, c.destructor) << "word 7";
    // Each table is described by two words that must agree: a count, and a pointer that is
    // non-null exactly when the count is not 0. StdoutZKT, with no properties, has 0 in both words
    // 8 and 9.
    EXPECT_EQ(w[8], c.properties) << "word 9";
    EXPECT_EQ(w[7] != 0, c.properties != 0) << "word 8";
    EXPECT_EQ(w[10], c.methods) << "word 11";
    EXPECT_EQ(w[9] != 0, c.methods != 0) << "word 10";
    for (int k = 12; k <= 20; ++k) EXPECT_EQ(w[size_t(k - 1)], 0) << "word " << k;
    EXPECT_EQ(w[20], 4) << "word 21";
    EXPECT_EQ(w[21], 0) << "word 22";
    EXPECT_EQ(w[22], 0) << "word 23";
    EXPECT_EQ(w[24], c.sharedMethods) << "word 25";
    EXPECT_EQ(w[23] != 0, c.sharedMethods != 0) << "word 24";

    // Property records: 0, name, type, 6, getter, setter, field position, three 0 words.
    ASSERT_EQ(intptr_t(cls.properties.size()), c.properties);
    for (const zkthost::PropertyInfo &property : cls.properties) {
      const auto &pw = property.record.words;
      SCOPED_TRACE(property.name);
      EXPECT_EQ(pw[0], 0);
      ASSERT_NE(pw[1], 0);
      EXPECT_STREQ(reinterpret_cast<const char *>(pw[1]), property.name.c_str());
      ASSERT_NE(pw[2], 0);
      EXPECT_STREQ(reinterpret_cast<const char *>(pw[2]), property.typeText.c_str());
      EXPECT_EQ(pw[3], 6);
      EXPECT_NE(pw[4], 0) << "a getter function or all bits";
      // Either word with all bits set makes the property a direct field, and word 7 is then a
      // position inside the instance. GmtDeltaHours at 12, for example, lies below the class's
      // size of 32. For a property with getter functions word 7 is a parameter, so no range
      // applies.
      if (pw[4] == kAllBits || pw[5] == kAllBits) {
        EXPECT_GE(pw[6], 0);
        EXPECT_LT(pw[6], w[3]) << "a direct field lies in the instance data";
      }
      for (int k = 8; k <= 10; ++k) EXPECT_EQ(pw[size_t(k - 1)], 0) << "word " << k;
    }
    ASSERT_EQ(intptr_t(cls.methods.size()), c.methods);
    for (const zkthost::MethodInfo &m : cls.methods) ExpectMethodWords(m, 0);  // Style(index)
    ASSERT_EQ(intptr_t(cls.sharedMethods.size()), c.sharedMethods);
    // Shared methods carry 4 in word 4, unlike the instance method checked just above, which
    // carries 0.
    for (const zkthost::MethodInfo &m : cls.sharedMethods) ExpectMethodWords(m, 4);
  }

  // The extension: 9, "folderitem", its method table and count 13, 4 in word 21; every other
  // word 0.
  ASSERT_EQ(host.registry().extensions().size(), 1u);
  const zkthost::ExtensionInfo &extension = host.registry().extensions()[0];
  const auto &x = extension.record.words;
  // Walks all 25 words, so that a value in a word the extension should leave empty is caught by
  // the default case.
  for (int k = 1; k <= 25; ++k) {
    SCOPED_TRACE("extension word " + std::to_string(k));
    switch (k) {
      case 1: EXPECT_EQ(x[0], 9); break;
      case 2:
        ASSERT_NE(x[1], 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(x[1]), "folderitem");
        break;
      case 10: EXPECT_NE(x[9], 0); break;
      case 11: EXPECT_EQ(x[10], 13); break;
      case 21: EXPECT_EQ(x[20], 4); break;
      default: EXPECT_EQ(x[size_t(k - 1)], 0);
    }
  }
  // The lookup uses the class's own spelling although the extension record says "folderitem"; both
  // must lead to the class that received the 13 methods.
  const zkthost::ClassInfo *folderItem = host.registry().findClass("FolderItem");
  ASSERT_NE(folderItem, nullptr);
  ASSERT_EQ(folderItem->extensionMethods.size(), 13u);
  for (const zkthost::MethodInfo &m : folderItem->extensionMethods) ExpectMethodWords(m, 4);

  // Global methods: 4 in word 4 of each, 0 for BacktraceZKT.
  const std::vector<zkthost::MethodInfo> &globals = host.registry().globalMethods();
  ASSERT_EQ(globals.size(), 33u);
  // Calling rfind with position 0 tests for a prefix without searching the rest of the text. The
  // opening parenthesis is part of the prefix, so a method whose name merely begins with
  // BacktraceZKT would not match.
  for (const zkthost::MethodInfo &m : globals) ExpectMethodWords(m, m.text.rfind("BacktraceZKT(", 0) == 0 ? 0 : 4);
}
