// A plug-in built to misuse the host in ordinary ways (handles of the wrong kind, results
// against their declarations, records changed or on the stack, sizes the host cannot hold), and
// the fault the host reports for each.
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

namespace {

class Misbehaving : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("misbehaving_plugin"), &error)) << error;
  }
  // Runs a global method of the plug-in that is expected to go wrong, dropping what it returned.
  void run(const char *name, std::vector<Value> args = {}) {
    CallResult r = host.call(name, args);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error;
  }
};

}  // namespace

TEST_F(Misbehaving, EachServiceTakesOnlyHandlesOfItsKind) {
  struct Case {
    const char *method;
    bool objectArgument;  // otherwise a string
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"LockStringAsObjectZKT", false,
       {"REALLockObject: a string where an object belongs", "REALUnlockObject: a string where an object belongs"}},
      {"UnlockObjectAsStringZKT", true, {"REALUnlockString: an object where a string belongs"}},
      {"EncodingOfObjectZKT", true, {"REALGetStringEncoding: an object where a string belongs"}},
      {"BlockSizeOfStringZKT", false, {"memoryBlockGetSize: a string where a memory block belongs"}},
  };
  for (const Case &c : cases) {
    Value argument = c.objectArgument ? host.newObject("Object") : host.utf8("abc");
    run(c.method, {argument});
    EXPECT_TRUE(faultsAre(host, c.faults)) << c.method;
    // The wrong call changed nothing: the argument still has exactly the caller's reference.
    EXPECT_EQ(static_cast<uintptr_t *>(argument.handle())[0], 1u) << c.method;
    host.clearFaults();
  }
}

TEST_F(Misbehaving, AResultOfAnotherKindThanDeclaredIsAFaultAndNotPassedOn) {
  struct Case {
    const char *method;
    bool stringArgument;
    const char *fault;
  };
  const Case cases[] = {
      {"StringAsMemoryBlockZKT", true, "handed over a string where its declaration says memoryblock"},
      {"ObjectAsStringZKT", false, "handed over an object where its declaration says string"},
      {"ExceptionAsFirstZKT", false, "handed over an object of class RuntimeException where its declaration says FirstZKT"},
  };
  for (const Case &c : cases) {
    std::vector<Value> args;
    if (c.stringArgument) args.push_back(host.utf8("abc"));
    CallResult r = host.call(c.method, args);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.result.isNil()) << c.method;
    EXPECT_TRUE(faultsAre(host, {c.fault})) << c.method;
    host.clearFaults();
    // The reference the plug-in handed across was given up: nothing is left over but the argument.
    EXPECT_EQ(host.leaks().size(), args.size()) << c.method << "\n" << host.ledgerReport();
  }
}

TEST_F(Misbehaving, ABooleanAnswerReadAsAWholeWordGivesTheWrongAnswer) {
  struct Case {
    const char *className;
    bool isException;
  };
  const Case cases[] = {{"Object", false}, {"NilObjectException", true}};
  for (const Case &c : cases) {
    Value object = host.newObject(c.className);
    EXPECT_EQ(host.call("IsExceptionByLowByteZKT", {object}).result.asBoolean(), c.isException) << c.className;
    // Bits above the low byte are set in every answer, so reading the whole word says yes.
    EXPECT_TRUE(host.call("IsExceptionByWholeWordZKT", {object}).result.asBoolean()) << c.className;
  }
}

TEST_F(Misbehaving, DestructorsThatLockOrReleaseTheirOwnObjectRunOnce) {
  struct Case {
    const char *className;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"SelfLockingZKT", {}},
      {"SelfReleasingZKT", {"object of class SelfReleasingZKT was released by its own destructor"}},
      {"SelfKeepingZKT", {"object of class SelfKeepingZKT was retained by its own destructor"}},
  };
  for (const Case &c : cases) {
    int64_t before = host.call("DestructorCallsZKT").result.asInteger();
    host.newObject(c.className);  // made and dropped at once
    EXPECT_EQ(host.call("DestructorCallsZKT").result.asInteger(), before + 1) << c.className;
    EXPECT_TRUE(faultsAre(host, c.faults)) << c.className;
    EXPECT_TRUE(host.leaks().empty()) << c.className << "\n" << host.ledgerReport();
    host.clearFaults();
  }
}

TEST_F(Misbehaving, EachClassHasItsOwnInstanceOffset) {
  std::vector<intptr_t> offsets;
  for (const ClassInfo *cls : host.registry().pluginClasses()) {
    for (intptr_t seen : offsets) EXPECT_NE(cls->dataOffset, seen) << cls->name;
    offsets.push_back(cls->dataOffset);
  }
  ASSERT_EQ(offsets.size(), 5u);
  {
    Value second = host.newObject("SecondZKT");
    ASSERT_TRUE(host.callMethod(second, "PokeAtFirstOffset").ok());
  }
  EXPECT_TRUE(faultsAre(host, {"object of class SecondZKT: memory outside its instance data was written"}));
  host.clearFaults();
}

TEST(HostRecords, RecordsChangedAfterRegistrationAreReported) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("misbehaving_plugin"), &error)) << error;
  host.checkRecords();
  EXPECT_TRUE(faultsAre(host, {})) << "records as registered";
  ASSERT_TRUE(host.call("ChangeClassWordZKT").ok());
  host.checkRecords();
  EXPECT_TRUE(faultsAre(host, {"class record of FirstZKT was changed after registration"}));
  host.clearFaults();
  ASSERT_TRUE(host.call("ChangeDeclarationTextZKT").ok());
  host.checkRecords();
  EXPECT_TRUE(faultsAre(host, {"class record of FirstZKT was changed after registration",
                               "method record of MutableZKT(a as integer) as integer: its text was changed"}));
}

TEST(HostRecords, RecordsOnTheStackAreReported) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("stack_records_plugin"), &error)) << error;
  ASSERT_EQ(host.registry().pluginClasses().size(), 1u);
  host.checkRecords();
  const auto &faults = host.faults();
  auto reported = [&](const std::string &text) {
    for (const std::string &f : faults)
      if (f == text) return true;
    return false;
  };
  EXPECT_TRUE(reported("class record of OnTheStackZKT lies on the stack")) << host.ledgerReport();
  EXPECT_TRUE(reported("method record of AnswerZKT as integer lies on the stack")) << host.ledgerReport();
}

// A plug-in's caches live as long as the process and may outlive the host that filled them.
TEST(HostServing, ACallTheHostNeverHandedOutIsAFault) {
  std::string error;
  {
    Host first;
    ASSERT_TRUE(first.loadModule(ZKT_FIXTURE("misbehaving_plugin"), &error)) << error;
    EXPECT_EQ(first.call("BuildCachedZKT").result.bytes(), "x");
    EXPECT_TRUE(faultsAre(first, {}));
  }
  void *module = dlopen(ZKT_FIXTURE("misbehaving_plugin"), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr) << "the host keeps its plug-in loaded after it is gone";
  auto main = reinterpret_cast<Host::PluginMain>(dlsym(module, "REALPluginMain"));
  struct Case {
    bool withhold;
    const char *fault;
  };
  const Case cases[] = {
      {false, "REALBuildString: called but never resolved from this host"},
      {true, "REALBuildString: called although this host withholds it"},
  };
  for (const Case &c : cases) {
    Host next;
    HostControls nextControls(next);
    if (c.withhold) nextControls.withhold("REALBuildString");
    next.loadInProcess(main);
    next.call("BuildCachedZKT");
    EXPECT_TRUE(faultsAre(next, {c.fault}));
    EXPECT_EQ(nextControls.calls("REALBuildString"), 1);
    EXPECT_TRUE(next.leaks().empty()) << next.ledgerReport();
  }
  dlclose(module);
}

class BooleanAnswers : public HostTest {};

TEST_F(BooleanAnswers, CarryBitsAboveTheLowByte) {
  auto getData = service<int (*)(void *, uint32_t, StringDataRecord *)>("PluginGetStringData");
  auto dispose = service<void (*)(StringDataRecord *)>("PluginDisposeStringData");
  auto isa = service<int (*)(void *, void *)>("RuntimeObjectIsa");
  auto classRef = service<void *(*)(const char *)>("pluginObjectType");
  auto getInt = service<int (*)(void *, const char *, int32_t *)>("REALGetPropValueInt");
  auto getString = service<int (*)(void *, const char *, void **)>("REALGetPropValueString");
  auto getObject = service<int (*)(void *, const char *, void **)>("REALGetPropValueObject");
  auto setString = service<int (*)(void *, const char *, void *)>("REALSetPropValueString");

  Value s = host.utf8("abc");
  Value exception = host.newObject("RuntimeException");
  Value variant = host.boxVariant(Value::integer(3));
  StringDataRecord record{};
  int32_t type = 0;
  void *handle = nullptr;
  struct Case {
    const char *what;
    int answer;
    bool expected;
  };
  const Case cases[] = {
      {"string data", getData(s.handle(), kEncodingNone, &record), true},
      {"string data of nil", getData(nullptr, kEncodingNone, nullptr), false},
      {"isa", isa(exception.handle(), classRef("Object")), true},
      {"isa not", isa(exception.handle(), classRef("NilObjectException")), false},
      {"integer property", getInt(variant.handle(), "Type", &type), true},
      {"missing integer property", getInt(variant.handle(), "Nope", &type), false},
      {"string property", getString(exception.handle(), "Message", &handle), true},
      {"missing object property", getObject(exception.handle(), "Nope", &handle), false},
      {"set string property", setString(exception.handle(), "Message", s.handle()), true},
      {"set missing property", setString(exception.handle(), "Nope", s.handle()), false},
  };
  dispose(&record);
  for (const Case &c : cases) {
    EXPECT_EQ(c.answer & 0xFF, c.expected ? 1 : 0) << c.what;
    EXPECT_NE(c.answer & ~0xFF, 0) << c.what;
  }
  EXPECT_EQ(type, 2);
}

// Sizes beyond the host's 32 bits are refused, never truncated: the check comes before any byte is
// read, so a view longer than its buffer shows it without taking the memory.
TEST(HostSizes, MoreThanTheHostsSizesHoldIsAFaultAndNil) {
  Host host;
  const char byte = 'x';
  std::string_view huge(&byte, size_t(INT32_MAX) + 1);
  EXPECT_TRUE(host.string(huge, kEncodingNone).isNil());
  EXPECT_TRUE(host.memoryBlock(huge).isNil());
  EXPECT_TRUE(faultsAre(host, {"a string of 2147483648 exceeds the host's 32-bit sizes",
                               "a memory block of 2147483648 exceeds the host's 32-bit sizes"}));
  host.clearFaults();
  // The largest upper bound would overflow the element count.
  auto create = service<void *(*)(int32_t, int32_t)>("RuntimeArrayCreateSingleDimBoundedArray");
  EXPECT_EQ(create(int32_t(ArrayElement::Integer), INT32_MAX), nullptr);
  EXPECT_TRUE(host.leaks().empty());
}
