// The host is strict where a real host would punish misuse: plug-ins built to do one thing wrong
// each, and the fault the host reports for it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/services/encodings.h"
#include "host/plugin_memory.h"
#include "host/registration/definitions.h"
#include "tests/support/command.h"
#include "tests/support/emulation.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

namespace {

template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(Host::resolve(name));
}

// Whether each fault contains the expected text, in order, and nothing else was reported.
testing::AssertionResult faultsAre(const Host &host, const std::vector<std::string> &expected) {
  const auto &faults = host.faults();
  bool same = faults.size() == expected.size();
  for (size_t i = 0; same && i < faults.size(); ++i) same = faults[i].find(expected[i]) != std::string::npos;
  if (same) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "faults:\n";
  for (const std::string &f : faults) failure << "  " << f << "\n";
  return failure << "expected " << expected.size() << (expected.empty() ? "" : ", the first containing \"" + expected[0] + "\"");
}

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

// --- String-data loans: each record the host fills holds a reference to the string whose text
// it points at, until the plug-in disposes of that record.

class StringDataLoans : public HostTest {
 protected:
  int lend(void *s, uint32_t encoding, StringDataRecord *record) { return getData(s, encoding, record) & 0xFF; }
  static uintptr_t refs(const void *s) { return static_cast<const uintptr_t *>(s)[0]; }
  static std::string text(const StringDataRecord &r) { return {static_cast<const char *>(r.data), r.length}; }

  int (*getData)(void *, uint32_t, StringDataRecord *) =
      service<int (*)(void *, uint32_t, StringDataRecord *)>("PluginGetStringData");
  void (*dispose)(StringDataRecord *) = service<void (*)(StringDataRecord *)>("PluginDisposeStringData");
  void *(*build)(const void *, int32_t) = service<void *(*)(const void *, int32_t)>("REALBuildString");
  void (*unlock)(void *) = service<void (*)(void *)>("REALUnlockString");
  const char *(*cString)(void *) = service<const char *(*)(void *)>("StringGetCString");
};

// Thousands of loans outstanding at once, of many strings and many of one, given back in an order
// of their own while the strings' other references go in another: every record finds its own
// string, each string goes with its last reference, and nothing is left or faulted.
TEST_F(StringDataLoans, ManyOutstandingAreEachGivenBackToTheirOwnString) {
  constexpr int kStrings = 3000, kOfOne = 1000;
  struct Loan {
    StringDataRecord record;
    std::string expected;
  };
  std::vector<Loan> loans;
  std::vector<Value> strings;
  Value one = host.utf8("one string lent many times");
  for (int i = 0; i < kOfOne; ++i) {
    loans.push_back({{}, one.bytes()});
    ASSERT_EQ(lend(one.handle(), kEncodingNone, &loans.back().record), 1);
  }
  EXPECT_EQ(refs(one.handle()), uintptr_t(1 + kOfOne));
  for (int i = 0; i < kStrings; ++i) {
    strings.push_back(host.utf8("string " + std::to_string(i) + " \xC3\xA9"));
    // None, one or two loans each; every third in another encoding, which lends a conversion.
    for (int k = 0; k < i % 3; ++k) {
      const bool convert = i % 9 == 2;
      loans.push_back({{}, convert ? "string " + std::to_string(i) + " \xE9" : strings.back().bytes()});
      ASSERT_EQ(lend(strings.back().handle(), convert ? kEncodingISOLatin1 : kEncodingNone, &loans.back().record), 1);
    }
  }
  std::minstd_rand order(20);
  std::shuffle(strings.begin(), strings.end(), order);
  while (strings.size() > kStrings / 2) strings.pop_back();
  one = Value();
  std::shuffle(loans.begin(), loans.end(), order);
  for (Loan &loan : loans) {
    ASSERT_EQ(text(loan.record), loan.expected);
    dispose(&loan.record);
    EXPECT_EQ(loan.record.data, nullptr);
  }
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  EXPECT_EQ(host.leaks().size(), size_t(kStrings / 2)) << "only the strings still held by the test are left";
  strings.clear();
}

// Only a record the host filled, and only once, gives back a reference; anything else is a fault
// and releases nothing.
TEST_F(StringDataLoans, ARecordTheHostDidNotFillOrOneDisposedOfTwiceIsAFault) {
  constexpr const char *kFault = "PluginDisposeStringData: a record the host did not fill, or one disposed of twice";
  Value lent = host.utf8("lent"), read = host.utf8("read"), never = host.utf8("never lent");
  StringDataRecord filled{};
  ASSERT_EQ(lend(lent.handle(), kEncodingNone, &filled), 1);
  cString(read.handle());  // lent for reading, through no record
  const char local = 0;
  struct Case {
    const char *what;
    const void *data;
  };
  const Case cases[] = {
      {"an empty record", nullptr},
      {"the text of a string never lent", static_cast<StringRecord *>(never.handle())->storage + 1},
      {"the text of a string lent for reading only", static_cast<StringRecord *>(read.handle())->storage + 1},
      {"within the text of a lent string", static_cast<const char *>(filled.data) + 1},
      {"an address the host never handed out", &local},
  };
  for (const Case &c : cases) {
    StringDataRecord forged{c.data, 4, kEncodingNone};
    dispose(&forged);
    EXPECT_TRUE(faultsAre(host, {kFault})) << c.what;
    EXPECT_EQ(forged.data, c.data) << c.what << ": a refused record is left as it was";
    host.clearFaults();
  }
  for (const Value *s : {&lent, &read, &never}) EXPECT_EQ(refs(s->handle()), s == &lent ? 2u : 1u);

  // A copy of a filled record, disposed of after the record itself, and the record a second time.
  StringDataRecord copy = filled;
  dispose(&filled);
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  EXPECT_EQ(refs(lent.handle()), 1u);
  dispose(&copy);
  dispose(&filled);
  EXPECT_TRUE(faultsAre(host, {kFault, kFault}));
  EXPECT_EQ(refs(lent.handle()), 1u) << "the caller's reference is untouched";
  host.clearFaults();
}

// A reference the plug-in did not own, given up while a record lends the string, destroys the
// string under the record: a fault then, and the record's loan ends with it, so that disposing
// of the record later is a fault too and reads nothing of the string that is gone.
TEST_F(StringDataLoans, AStringGivenUpWhileLentIsAFaultAndItsLoansEndWithIt) {
  void *s = build("abc", 3);
  StringDataRecord first{}, second{};
  ASSERT_EQ(lend(s, kEncodingNone, &first), 1);
  ASSERT_EQ(lend(s, kEncodingNone, &second), 1);
  unlock(s);
  unlock(s);
  unlock(s);
  EXPECT_TRUE(faultsAre(host, {"a string was destroyed while 2 string-data records still held it"}));
  EXPECT_FALSE(host.kindOf(s));
  dispose(&first);
  dispose(&second);
  EXPECT_TRUE(faultsAre(host, {"a string was destroyed while 2 string-data records still held it",
                               "a record the host did not fill, or one disposed of twice",
                               "a record the host did not fill, or one disposed of twice"}));
  host.clearFaults();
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

// --- Plug-ins that attack the host: each attack is a fault, and the host goes on.

namespace {

// The instance size of HugeZKT as the fixture registers it, on this word size.
const std::string kHugeSize = sizeof(void *) == 8 ? "17592186044416" : std::to_string(INT32_MAX - 15);
const std::string kHugeFault =
    "PluginRegisterClass: class HugeZKT refused: instance size " + kHugeSize + " is more than a host can make";

std::string quoted(const std::string &text) { return "'" + text + "'"; }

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

// The reads and writes that cannot fault, made each way: by the kernel's copy between address
// spaces, and through the pipe that stands in for it where there is none.
class PluginMemory : public testing::TestWithParam<zkthost::MemoryCopyWay> {
 protected:
  void SetUp() override {
    if (GetParam() == zkthost::MemoryCopyWay::kKernel && zkt::test::UnderEmulation())
      GTEST_SKIP() << "process_vm_readv answers ENOSYS here (user-mode emulation): only the pipe's copies can be tested";
    zkthost::useMemoryCopyWay(GetParam());
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(zkthost::memoryCopyWay(), GetParam()) << "the copies went another way than asked";
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, PluginMemory, testing::Values(zkthost::MemoryCopyWay::kKernel, zkthost::MemoryCopyWay::kPipe),
                         [](const testing::TestParamInfo<zkthost::MemoryCopyWay> &info) {
                           return info.param == zkthost::MemoryCopyWay::kKernel ? "Kernel" : "Pipe";
                         });

// The reads that cannot fault read this process, and in a child forked after the first read,
// the child, whose memory has parted from its parent's since.
TEST_P(PluginMemory, AForkedChildReadsItsOwnMemory) {
  static volatile int value = 1;
  int got = 0;
  ASSERT_TRUE(PluginPages().read(const_cast<int *>(&value), &got, sizeof got));
  EXPECT_EQ(got, 1);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    value = 2;
    int seen = 0;
    _exit(PluginPages().read(const_cast<int *>(&value), &seen, sizeof seen) && seen == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's memory";
  ASSERT_TRUE(PluginPages().read(const_cast<int *>(&value), &got, sizeof got));
  EXPECT_EQ(got, 1);
}

// Texts longer than one read, ending at the last byte before a page that is not mapped, with
// and without their terminator, and longer than the limit.
TEST_P(PluginMemory, TextsUpToAnUnmappedPage) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *pages = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(pages + page, page), 0);
  struct Case {
    size_t length;  // bytes before the terminator, which is the page's last byte
    size_t limit;
    bool read;
  };
  const Case cases[] = {{0, 100, true}, {511, 4096, true}, {512, 4096, true}, {1500, 4096, true},
                        {page - 1, page, true}, {1500, 1499, false}, {1500, 1500, true}};
  for (const Case &c : cases) {
    char *text = pages + page - 1 - c.length;
    for (size_t i = 0; i < c.length; ++i) text[i] = char('a' + i % 26);
    pages[page - 1] = '\0';
    std::optional<std::string> got = PluginPages().text(text, c.limit);
    ASSERT_EQ(got.has_value(), c.read) << c.length << " " << c.limit;
    if (c.read) {
      EXPECT_EQ(*got, std::string(text, c.length)) << c.length;
    }
  }
  // Without a terminator the read runs into the unmapped page and fails.
  pages[page - 1] = 'z';
  EXPECT_FALSE(PluginPages().text(pages + page - 1500, 4096).has_value());
  munmap(pages, page);
}

// Three pages: readable and writable, read-only, then unmapped.
class ThreePages {
 public:
  ThreePages() : page(size_t(sysconf(_SC_PAGESIZE))) {
    void *at = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    bytes = static_cast<unsigned char *>(at);
    for (size_t i = 0; i < 2 * page; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
    mprotect(bytes + page, page, PROT_READ);
    munmap(bytes + 2 * page, page);
  }
  ~ThreePages() {
    if (bytes != nullptr) munmap(bytes, 2 * page);
  }
  ThreePages(const ThreePages &) = delete;
  ThreePages &operator=(const ThreePages &) = delete;

  const size_t page;
  unsigned char *bytes = nullptr;
};

// Every read of one look is answered whole or not at all, across pages, whatever else the look
// was told to expect or found unreadable before.
TEST_P(PluginMemory, ALooksReadsAreWholeOrLeaveTheirBufferUntouched) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  struct Case {
    size_t at, size;
    bool read;
  };
  const size_t p = m.page;
  const Case cases[] = {{0, 16, true},        {p - 8, 16, true},     {p, p, true},          {p - 1, p + 1, true},
                        {2 * p - 8, 16, false}, {2 * p, 1, false},    {p - 4, 2 * p, false}, {0, 0, true}};
  for (bool expectingTheDeadPage : {false, true}) {
    PluginPages look;
    if (expectingTheDeadPage) look.expect(m.bytes + 2 * p, 1);
    for (const Case &c : cases) {
      std::vector<unsigned char> out(c.size + 1, 0xEE);
      ASSERT_EQ(look.read(m.bytes + c.at, out.data(), c.size), c.read) << c.at << " " << c.size;
      if (c.read) {
        EXPECT_EQ(memcmp(out.data(), m.bytes + c.at, c.size), 0) << c.at;
      } else {
        EXPECT_EQ(out, std::vector<unsigned char>(c.size + 1, 0xEE)) << "a failed read wrote into its buffer";
      }
      EXPECT_EQ(out.back(), 0xEE) << "a read wrote past its size";
    }
  }
}

// A read of more pages than one call to the kernel copies, with an unreadable page far into it:
// the read fails whole, and the pages on either side of that page are still read by the same look.
TEST_P(PluginMemory, AReadOfManyPagesIsWholeOrNothing) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), count = 40, dead = 33;
  auto *bytes = static_cast<unsigned char *>(mmap(nullptr, count * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  for (size_t i = 0; i < count * page; ++i) bytes[i] = static_cast<unsigned char>(i % 253);
  {
    std::vector<unsigned char> out(count * page);
    ASSERT_TRUE(PluginPages().read(bytes, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), bytes, out.size()), 0);
  }
  ASSERT_EQ(mprotect(bytes + dead * page, page, PROT_NONE), 0);
  PluginPages look;
  std::vector<unsigned char> out(count * page, 0xEE);
  EXPECT_FALSE(look.read(bytes, out.data(), out.size()));
  EXPECT_EQ(out, std::vector<unsigned char>(count * page, 0xEE)) << "a failed read wrote into its buffer";
  ASSERT_TRUE(look.read(bytes, out.data(), dead * page));
  EXPECT_EQ(memcmp(out.data(), bytes, dead * page), 0);
  const size_t after = (count - dead - 1) * page;
  ASSERT_TRUE(look.read(bytes + (dead + 1) * page, out.data(), after));
  EXPECT_EQ(memcmp(out.data(), bytes + (dead + 1) * page, after), 0);
  munmap(bytes, count * page);
}

// A write that a page refuses changes nothing, in the memory or in the look's copy; a write that
// is taken is what later reads of the same look see.
TEST_P(PluginMemory, ALooksWritesAreWholeAndItsReadsSeeThem) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  const size_t p = m.page;
  PluginPages look;
  unsigned char before[16], after[16];
  ASSERT_TRUE(look.read(m.bytes + p - 8, before, sizeof before));
  const unsigned char pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_FALSE(look.write(m.bytes + p - 8, pattern, sizeof pattern)) << "the second page is read-only";
  EXPECT_EQ(memcmp(m.bytes + p - 8, before, sizeof before), 0) << "the writable half was written";
  ASSERT_TRUE(look.read(m.bytes + p - 8, after, sizeof after));
  EXPECT_EQ(memcmp(after, before, sizeof before), 0);

  ASSERT_TRUE(look.write(m.bytes + p - 16, pattern, sizeof pattern));
  EXPECT_EQ(memcmp(m.bytes + p - 16, pattern, sizeof pattern), 0);
  ASSERT_TRUE(look.read(m.bytes + p - 16, after, sizeof after));
  EXPECT_EQ(memcmp(after, pattern, sizeof pattern), 0) << "the look's copy did not follow its write";
}

// The pages one look leaves for the next are those it read; one of them unmapped since is
// no reason for the next look to fail where its own pages can be read.
TEST_P(PluginMemory, PagesLeftByAnEarlierLookAreOnlyLikely) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *pages = static_cast<unsigned char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  pages[0] = 'a';
  pages[page] = 'b';
  std::vector<uintptr_t> recent;
  {
    PluginPages look(&recent);
    unsigned char c;
    ASSERT_TRUE(look.read(pages + page, &c, 1));
  }
  ASSERT_EQ(recent, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(pages + page)});
  ASSERT_EQ(munmap(pages + page, page), 0);
  {
    PluginPages look(&recent);
    unsigned char c = 0;
    ASSERT_TRUE(look.read(pages, &c, 1));
    EXPECT_EQ(c, 'a');
    EXPECT_FALSE(look.read(pages + page, &c, 1));
  }
  EXPECT_EQ(recent, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(pages)}) << "an unreadable page was left as likely";
  munmap(pages, page);
}

// The one loader's rules, for every caller: a plug-in is a regular file the host's 32-bit sizes
// can hold, and a name without a slash is a file in the working directory.
// A read that fails part-way leaves nothing behind for the next: through the pipe, the bytes of
// a page written in but not read out are drained, and the next read gets its own.
TEST_P(PluginMemory, AFailedCopyLeavesNothingForTheNext) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  const size_t p = m.page;
  for (size_t i = 0; i < p; ++i) m.bytes[i] = (unsigned char)(i * 7 + 3);
  for (int round = 0; round < 3; ++round) {
    // Into a read-only page: written in, refused out.
    const unsigned char zeros[16] = {};
    EXPECT_FALSE(PluginPages().write(m.bytes + p, zeros, sizeof zeros));
    std::vector<unsigned char> out(32, 0xEE);
    ASSERT_TRUE(PluginPages().read(m.bytes + 100 + round, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), m.bytes + 100 + round, out.size()), 0) << round;
    // From the dead page: refused in.
    EXPECT_FALSE(PluginPages().read(m.bytes + 2 * p, out.data(), 8));
    ASSERT_TRUE(PluginPages().read(m.bytes + p + round, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), m.bytes + p + round, out.size()), 0) << round;
  }
}

// Copies from many threads at once each get their own bytes.
TEST_P(PluginMemory, CopiesFromManyThreadsAreEachWhole) {
  std::vector<std::vector<unsigned char>> sources(4, std::vector<unsigned char>(3 * 4096));
  for (size_t t = 0; t < sources.size(); ++t)
    for (size_t i = 0; i < sources[t].size(); ++i) sources[t][i] = (unsigned char)(t * 31 + i);
  std::vector<int> wrong(sources.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sources.size(); ++t)
    threads.emplace_back([&, t] {
      std::vector<unsigned char> out(sources[t].size());
      for (int i = 0; i < 200; ++i)
        if (!PluginPages().read(sources[t].data(), out.data(), out.size()) || out != sources[t]) ++wrong[t];
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(sources.size(), 0));
}

// The pipe is opened once, not for each copy.
TEST(PluginMemoryWays, ThePipeIsOpenedOnce) {
  zkthost::useMemoryCopyWay(zkthost::MemoryCopyWay::kPipe);
  auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  int value = 5, got = 0;
  ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  const auto before = openFiles();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  EXPECT_FALSE(PluginPages().read(nullptr, &got, sizeof got));
  EXPECT_EQ(openFiles(), before);
  EXPECT_EQ(got, 5);
}

// Left to itself, the first copy finds the way: the kernel's where it has one, the pipe where it
// answers ENOSYS, as under user-mode emulation.
TEST(PluginMemoryWays, TheFirstCopyFindsTheWay) {
  EXPECT_EQ(zkthost::memoryCopyWay(), zkthost::MemoryCopyWay::kUnknown);
  int value = 9, got = 0;
  ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  EXPECT_EQ(got, 9);
  EXPECT_EQ(zkthost::memoryCopyWay(), zkt::test::UnderEmulation() ? zkthost::MemoryCopyWay::kPipe : zkthost::MemoryCopyWay::kKernel);
}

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
