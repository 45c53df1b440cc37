// Plug-ins that attack the host: each attack is a fault, and the host goes on.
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

// The instance size of HugeZKT as the fixture registers it, on this word size.
const std::string kHugeSize = sizeof(void *) == 8 ? "17592186044416" : std::to_string(INT32_MAX - 15);
const std::string kHugeFault =
    "PluginRegisterClass: class HugeZKT refused: instance size " + kHugeSize + " is more than a host can make";

class Hostile : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("hostile_plugin"), &error)) << error;
    // The one fault of the fixture's registration, which its own test looks at.
    ASSERT_TRUE(faultsAre(host, {kHugeFault}));
    host.clearFaults();
  }
};

}  // namespace

// Records unmapped after registration are read through the kernel, which answers rather than
// faults; what the host needs of them was copied when they were registered.
TEST(HostileRecords, RecordsThatDieAfterRegistrationAreFaultsNotCrashes) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("hostile_plugin"), &error)) << error;
  host.clearFaults();
  host.checkRecords();
  EXPECT_TRUE(faultsAre(host, {})) << "records as registered";
  struct Case {
    const char *method;
    const char *fault;
  };
  const Case cases[] = {
      {"UnmapClassRecordZKT", "class record of UnmappedRecordZKT is no longer readable"},
      {"UnmapClassNameZKT", "class record of NameUnmappedZKT: its text is no longer readable"},
      {"FreeDeclarationZKT", "method record of FreedDeclarationZKT as integer: its text is no longer readable"},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    ASSERT_TRUE(host.call(c.method).ok()) << c.method;
    expected.push_back(c.fault);  // the pages stay unmapped: each check finds every one so far
    host.checkRecords();
    EXPECT_TRUE(faultsAre(host, expected)) << c.method;
    host.clearFaults();
  }
  // What was copied at registration still serves.
  ASSERT_NE(host.registry().findClass("NameUnmappedZKT"), nullptr);
  EXPECT_EQ(host.call("FreedDeclarationZKT").result.asInteger(), 7);
  EXPECT_TRUE(host.newObject("UnmappedRecordZKT").className() == "UnmappedRecordZKT");
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

TEST(HostileRecords, ZkthostReportsADeadRecordWithExitStatusThree) {
  const CommandOutcome run = runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + quoted(ZKT_FIXTURE("hostile_plugin")) +
                                        " call UnmapClassRecordZKT");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("fault: class record of UnmappedRecordZKT is no longer readable"), std::string::npos) << run.err;
}

TEST(HostileRecords, AnInstanceSizeNoHostCanMakeIsRefusedAtRegistration) {
  Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("hostile_plugin"), &error)) << error;
  EXPECT_TRUE(faultsAre(host, {kHugeFault}));
  host.clearFaults();
  EXPECT_EQ(host.registry().findClass("HugeZKT"), nullptr);
  // The classes registered after it are there.
  EXPECT_NE(host.registry().findClass("CtorUnlocksZKT"), nullptr);
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

TEST_F(Hostile, AConstructorThatReleasesItsObjectGivesNil) {
  auto newInstance = service<void *(*)(const char *)>("PluginNewInstance");
  struct Case {
    const char *how;
    bool byService;
  };
  const Case cases[] = {{"New in script code", false}, {"PluginNewInstance", true}};
  int64_t destroyed = 0;
  for (const Case &c : cases) {
    bool nil = c.byService ? newInstance("CtorUnlocksZKT") == nullptr : host.newObject("CtorUnlocksZKT").isNil();
    EXPECT_TRUE(nil) << c.how;
    EXPECT_TRUE(faultsAre(host, {"object of class CtorUnlocksZKT was released by its own constructor"})) << c.how;
    host.clearFaults();
    // Destroyed once, its destructor run once, and nothing left.
    EXPECT_EQ(host.call("DestructorCallsZKT").result.asInteger(), ++destroyed) << c.how;
    EXPECT_TRUE(host.leaks().empty()) << c.how << "\n" << host.ledgerReport();
  }
}

// An array whose count the plug-in raised past its element table: whoever reads the array next
// (a service, the host taking a result, the ledger destroying it) reports a fault and reads no
// element past the table; the elements it held are given back all the same.
TEST_F(Hostile, AnArrayCountRaisedPastItsTableIsAFaultNotAReadPastIt) {
  const std::string raised = "the count of an array was overwritten with 1048576, beyond its capacity of 8";
  {
    CallResult r = host.call("CountBeyondTableZKT");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.result.isNil());
    EXPECT_TRUE(faultsAre(host, {"the plug-in's result: " + raised, "an array whose record was written over",
                                 "destroying an array: " + raised}));
    host.clearFaults();
  }
  {
    Value array = host.newArray(ArrayElement::String, {host.utf8("a"), host.utf8("b")});
    ASSERT_TRUE(host.call("RaiseCountZKT", {array}).ok());
    EXPECT_TRUE(faultsAre(host, {}));
    array = Value();
    EXPECT_TRUE(faultsAre(host, {"destroying an array: " + raised}));
    host.clearFaults();
  }
  {
    Value array = host.newArray(ArrayElement::Integer, {Value::integer(1), Value::integer(2)});
    CallResult r = host.call("UBoundAfterRaisingCountZKT", {array});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.result.asInteger(), -1) << "the failure answer of RuntimeUBound";
    array = Value();
    EXPECT_TRUE(faultsAre(host, {"RuntimeUBound: " + raised, "destroying an array: " + raised}));
    host.clearFaults();
  }
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

TEST_F(Hostile, OnlyAClassReferenceIsTakenAsOne) {
  EXPECT_FALSE(host.call("IsaWithStringZKT", {host.utf8("Object")}).result.asBoolean());
  EXPECT_TRUE(faultsAre(host, {"RuntimeObjectIsa: a string where a class reference belongs"}));
  host.clearFaults();
  auto isa = service<int (*)(void *, void *)>("RuntimeObjectIsa");
  Value object = host.newObject("Object");
  int unrelated = 0;
  EXPECT_EQ(isa(object.handle(), &unrelated) & 0xFF, 0);
  EXPECT_TRUE(faultsAre(host, {"RuntimeObjectIsa: an address this host never handed out where a class reference belongs"}));
  host.clearFaults();
  auto classRef = service<void *(*)(const char *)>("pluginObjectType");
  EXPECT_EQ(isa(object.handle(), classRef("Object")) & 0xFF, 1);
}

TEST_F(Hostile, RegistrationFromInsideACallIsAFaultAndNotUsed) {
  ASSERT_TRUE(host.call("RegisterLateZKT").ok());
  EXPECT_TRUE(faultsAre(host, {"PluginRegisterClass: called from inside a call into the plug-in",
                               "PluginRegisterMethod: called from inside a call into the plug-in"}));
  host.clearFaults();
  EXPECT_EQ(host.registry().findClass("LateZKT"), nullptr);
  EXPECT_FALSE(host.call("LateMethodZKT").ok());
}

TEST_F(Hostile, AServiceCalledFromAnotherThreadIsAFaultAndFails) {
  struct Case {
    const char *when;
    std::vector<const char *> methods;
  };
  const Case cases[] = {
      {"during a call", {"BuildOnThreadZKT"}},
      {"after a call", {"StartStrayThreadZKT", "FinishStrayThreadZKT"}},
  };
  for (const Case &c : cases) {
    CallResult last;
    for (const char *method : c.methods) last = host.call(method);
    EXPECT_TRUE(last.result.asBoolean()) << c.when << ": the stray call got its failure result, nil";
    EXPECT_TRUE(faultsAre(host, {"REALBuildString: called from a thread the host did not call the plug-in on"}))
        << c.when;
    host.clearFaults();
    EXPECT_EQ(controls.calls("REALBuildString"), 0) << c.when << ": the stray call reached nothing of the host";
  }
}

// With no host at all, a stray call is answered too, with a message instead of an abort.
TEST(HostThreads, AServiceCalledWhenNoHostIsActiveFails) {
  void *finish = nullptr;
  {
    Host host;
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("hostile_plugin"), &error)) << error;
    host.clearFaults();
    ASSERT_TRUE(host.call("StartStrayThreadZKT").ok());
    finish = host.registry().choose("FinishStrayThreadZKT", 0).method->function;
  }
  testing::internal::CaptureStderr();
  bool strayGotNil = reinterpret_cast<bool (*)()>(finish)();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(strayGotNil);
  EXPECT_NE(err.find("REALBuildString was called with no active host"), std::string::npos) << err;
}

TEST_F(Hostile, WritesIntoAStringLentForReadingAreFaults) {
  struct Case {
    const char *method;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"WriteThroughCStringZKT", {"a string lent for reading through StringGetCString was written by the plug-in: now \"Xbc\""}},
      {"WriteThroughStringDataZKT",
       {"a string lent for reading through PluginGetStringData was written by the plug-in: now \"Xbc\""}},
      {"ReadOnlyZKT", {}},
  };
  for (const Case &c : cases) {
    {
      Value s = host.utf8("abc");
      ASSERT_TRUE(host.call(c.method, {s}).ok()) << c.method;
    }  // released here, at the latest
    EXPECT_TRUE(faultsAre(host, c.faults)) << c.method;
    host.clearFaults();
  }
  // A string still alive at the end is checked with the records.
  Value kept = host.utf8("abc");
  ASSERT_TRUE(host.call("WriteThroughCStringZKT", {kept}).ok());
  host.checkRecords();
  EXPECT_TRUE(faultsAre(host, {"a string lent for reading through StringGetCString was written"}));
  host.clearFaults();
}

// A string lent again and again is summed once: a write between two lendings is still found,
// once, when the string goes, and lendings without a write find nothing.
TEST_F(Hostile, AWriteBetweenLendingsIsFoundOnceWhenTheStringGoes) {
  {
    Value s = host.utf8("abc");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.call("ReadOnlyZKT", {s}).ok());
    host.checkRecords();
    EXPECT_TRUE(faultsAre(host, {}));
    ASSERT_TRUE(host.call("WriteThroughStringDataZKT", {s}).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.call("ReadOnlyZKT", {s}).ok());
  }
  EXPECT_TRUE(faultsAre(host, {"a string lent for reading through StringGetCString was written by the plug-in: now \"Xbc\""}));
  host.clearFaults();
}
