// The host on its own: classes made from records, properties of every kind, destructors,
// subclass tests, calls by declaration, exceptions and string services.
// A small plug-in of the test's own registers through the resolver, as a real one does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "host/services/encodings.h"
#include "host/registration/definitions.h"
#include "host/services/services.h"
#include "tests/support/host_fixture.h"

using namespace zkthost;

namespace {

// Looks up a host function by name and casts it to F. Nothing checks the signature, so F must
// match the service exactly; the tests reach the host's functions this way just as a plug-in does
// through its resolver.
template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(Host::resolve(name));
}

// --- A test plug-in: one class with a property of every kind, methods and shared methods.

struct Gadget {
  // The instance data of the test class. The property table refers to these fields by offsetof, so
  // they can be reordered freely, but a field's type must agree with the type named in its
  // property record.
  uint8_t flag;
  int32_t count;
  void *label;  // a string the instance owns
  uint32_t tint;
  double ratio;
  int32_t computed;
};

// Not const, because registration writes dataOffset into it, and gadget() needs that value.
// TestPluginMain resets and registers it again for each test of the fixture.
ClassRecord gGadgetClass;
// These counters run for the whole process and are not reset by TestPluginMain. The test that
// compares them with exact numbers therefore has to be the first in the process to create a
// Gadget.
int gDestructorCalls = 0;
int gConstructorCalls = 0;

// Instance data does not start at the handle: the object's own words and a guard band come first.
// The offset is valid only once the class has been registered.
Gadget *gadget(void *object) { return reinterpret_cast<Gadget *>(static_cast<char *>(object) + gGadgetClass.dataOffset); }

// Sets only count; the other fields rely on the host having zero-filled the data before this runs.
// The 7 shows up again in the results expected from Add.
void GadgetConstructor(void *object) {
  ++gConstructorCalls;
  gadget(object)->count = 7;
}
void GadgetDestructor(void *object) {
  ++gDestructorCalls;
  // The instance owns one reference to its label and gives it back here. A label that was never
  // set is null from the zero fill and is skipped.
  if (void *label = gadget(object)->label) service<void (*)(void *)>("REALUnlockString")(label);
}
// The host passes the offset from the property record as param, so the function finds its field
// without naming it and could serve several Integer properties.
int32_t GetDoubled(void *object, intptr_t param) {
  return 2 * *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(gadget(object)) + param);
}
// Halving on write and doubling on read make it visible that both functions ran: writing 10 stores
// 5 and reads back as 10. An odd value would not survive, as 7 stores 3 and reads as 6.
void SetHalved(void *object, intptr_t param, int32_t value) {
  *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(gadget(object)) + param) = value / 2;
}
// Uses count so that the result also proves the right instance was passed: with count 7 and
// arguments 1 and 2 it gives 10.
int32_t Add(void *object, int32_t a, int32_t b) { return gadget(object)->count + a + b; }
// A shared method belongs to the class, so it gets no object in front of its declared parameters.
double Scale(double x, double factor) { return x * factor; }
int32_t Arity(int32_t a) { return a; }
// Registered under the same declared name as Arity. The factor of 100 tells which overload ran and
// in what order the arguments came: 4 and 5 give 405.
int32_t Arity2(int32_t a, int32_t b) { return a * 100 + b; }
void *Echo(void *s) {
  // A returned string carries a reference of its own, while the argument's reference stays with
  // the caller. Without this lock the two would share one reference and the string would be
  // released once too often.
  if (s) service<void (*)(void *)>("REALLockString")(s);
  return s;
}
void Replace(void **s) {
  auto unlock = service<void (*)(void *)>("REALUnlockString");
  auto build = service<void *(*)(const void *, int32_t)>("REALBuildString");
  // The variable owns its string, so the method gives up the old reference before overwriting the
  // pointer. The reference of the newly built string passes to the variable.
  if (*s) unlock(*s);
  *s = build("new", 3);
}
// Stores a new string without giving up the old one.
void ReplaceKeepingOld(void **s) { *s = service<void *(*)(const void *, int32_t)>("REALBuildString")("newer", 5); }
// The references of the string in the variable as the method finds it.
int32_t RefsOfByref(void **s) { return *s ? int32_t(static_cast<uintptr_t *>(*s)[0]) : 0; }
// Needs 41 bits, so a result cut to 32 bits would come back as 0.
int64_t Big() { return int64_t(1) << 40; }
// A boolean result is a single byte, matching the one-byte Boolean field in Gadget.
uint8_t Yes() { return 1; }
// Raising does not unwind the stack: raise returns, the rest of the method runs, and the host
// hands over the exception after the method has returned. The message is set before raising so the
// exception is complete by then.
void Throw(void *message) {
  auto newInstance = service<void *(*)(const char *)>("PluginNewInstance");
  auto setString = service<int (*)(void *, const char *, void *)>("REALSetPropValueString");
  auto raise = service<void (*)(void *)>("RuntimeRaiseException");
  auto unlock = service<void (*)(void *)>("REALUnlockObject");
  void *e = newInstance("NilObjectException");
  setString(e, "Message", message);
  raise(e);
  // Gives back the reference from PluginNewInstance. The exception outlives this because the
  // caller still reads it from the call result, which needs a reference of its own.
  unlock(e);
}

// The two pointers are the getter and the setter. kDirectAccess lets the host read or write the
// field at the offset itself, a null setter as in Tint makes the property read-only, and a
// function pointer is called with the offset as its param.
const PropertyRecord kGadgetProperties[] = {
    {0, "Flag", "Boolean", 6, kDirectAccess, kDirectAccess, offsetof(Gadget, flag), {}},
    {0, "Count", "Integer", 6, kDirectAccess, kDirectAccess, offsetof(Gadget, count), {}},
    {0, "Label", "String", 6, kDirectAccess, kDirectAccess, offsetof(Gadget, label), {}},
    {0, "Tint", "Color", 6, kDirectAccess, nullptr, offsetof(Gadget, tint), {}},
    {0, "Ratio", "Double", 6, kDirectAccess, kDirectAccess, offsetof(Gadget, ratio), {}},
    {0, "Computed", "Integer", 6, reinterpret_cast<void *>(&GetDoubled), reinterpret_cast<void *>(&SetHalved),
     offsetof(Gadget, computed), {}},
};
// The declaration text tells the host how to call the function: it supplies the types, and the
// default 10 for b when a caller leaves it out. It must agree with the C++ signature, which the
// cast to void pointer hides from the compiler.
const MethodRecord kGadgetMethods[] = {
    {reinterpret_cast<void *>(&Add), 0, "Add(a as integer, b as integer = 10) as integer", 4},
};
const MethodRecord kGadgetShared[] = {
    {reinterpret_cast<void *>(&Scale), 0, "Scale(x as double, factor as double = 2) as double", 4},
};
// Two entries declare Arity with different parameter lists; a call picks between them by its
// arguments. Big and Yes are declared without parentheses, which the host accepts as an empty
// parameter list.
const MethodRecord kGlobals[] = {
    {reinterpret_cast<void *>(&Arity), 0, "Arity(a as integer) as integer", 4},
    {reinterpret_cast<void *>(&Arity2), 0, "Arity(a as integer, b as integer) as integer", 4},
    {reinterpret_cast<void *>(&Echo), 0, "Echo(s as string) as string", 4},
    {reinterpret_cast<void *>(&Replace), 0, "Replace(byref s as string)", 4},
    {reinterpret_cast<void *>(&ReplaceKeepingOld), 0, "ReplaceKeepingOld(byref s as string)", 4},
    {reinterpret_cast<void *>(&RefsOfByref), 0, "RefsOfByref(byref s as string) as integer", 4},
    {reinterpret_cast<void *>(&Big), 0, "Big as Int64", 4},
    {reinterpret_cast<void *>(&Yes), 0, "Yes as boolean", 4},
    {reinterpret_cast<void *>(&Throw), 0, "Throw(message as string)", 4},
};

// The entry point, called with the host's resolver like that of a plug-in loaded from disk. The
// records it registers are globals, so pointers to them stay valid after it returns.
void TestPluginMain(void *(*resolve)(const char *)) {
  auto registerClass = reinterpret_cast<void (*)(void *)>(resolve("PluginRegisterClass"));
  auto registerMethod = reinterpret_cast<void (*)(const void *)>(resolve("PluginRegisterMethod"));
  // Starting from a zeroed record clears the offset left by an earlier test and leaves every field
  // not set below at zero.
  gGadgetClass = ClassRecord{};
  gGadgetClass.version = 9;
  gGadgetClass.name = "Gadget";
  gGadgetClass.dataSize = sizeof(Gadget);
  gGadgetClass.constructor = reinterpret_cast<void *>(&GadgetConstructor);
  gGadgetClass.destructor = reinterpret_cast<void *>(&GadgetDestructor);
  gGadgetClass.properties = kGadgetProperties;
  // Counts come from the tables, so a row added to a table is registered without a change here.
  gGadgetClass.propertyCount = std::size(kGadgetProperties);
  gGadgetClass.methods = kGadgetMethods;
  gGadgetClass.methodCount = std::size(kGadgetMethods);
  gGadgetClass.sharedMethods = kGadgetShared;
  gGadgetClass.sharedMethodCount = std::size(kGadgetShared);
  gGadgetClass.flags = 4;
  registerClass(&gGadgetClass);
  for (const MethodRecord &m : kGlobals) registerMethod(&m);
}

}  // namespace

class HostClasses : public HostTest {
 protected:
  // Each test gets the plug-in registered anew with its own host before its body runs.
  void SetUp() override { host.loadInProcess(&TestPluginMain); }
};

TEST_F(HostClasses, RegistrationWritesANonZeroInstanceOffset) {
  ASSERT_EQ(host.registry().pluginClasses().size(), 1u);
  // Strictly greater than the object record, since the guard band lies between the object's own
  // words and the instance data.
  EXPECT_GT(gGadgetClass.dataOffset, intptr_t(sizeof(ObjectRecord)));
  EXPECT_TRUE(host.registry().diagnostics().empty());
}

TEST_F(HostClasses, InstancesAreZeroFilledConstructedAndDestroyedOnce) {
  {
    Value g = host.newObject("gadget");  // class names are compared without regard to case
    ASSERT_EQ(g.className(), "Gadget");
    EXPECT_EQ(gConstructorCalls, 1);
    EXPECT_EQ(host.getProperty(g, "Count").result.asInteger(), 7);
    EXPECT_FALSE(host.getProperty(g, "Flag").result.asBoolean());
    EXPECT_TRUE(host.getProperty(g, "Label").result.isNil());
    // Copying a Value shares the object instead of cloning it. Both copies go at the closing
    // brace, and the destructor must run once, for the last reference, not once for each copy.
    Value copy = g;
    EXPECT_EQ(gDestructorCalls, 0);
  }
  EXPECT_EQ(gDestructorCalls, 1);
}

TEST_F(HostClasses, PropertiesOfEveryKindReadAndWrite) {
  Value g = host.newObject("Gadget");
  struct Case {
    const char *name;
    Value value;
  };
  std::vector<Case> cases;
  cases.push_back({"Flag", Value::boolean(true)});
  cases.push_back({"Count", Value::integer(-42)});
  cases.push_back({"Label", host.utf8("hello")});
  cases.push_back({"Ratio", Value::number(0.25)});
  for (const Case &c : cases) {
    ASSERT_TRUE(host.setProperty(g, c.name, c.value).ok()) << c.name;
    Value back = host.getProperty(g, c.name).result;
    EXPECT_EQ(back.type(), c.value.type()) << c.name;
    // Strings are compared by handle: the property must return the very string that was stored,
    // not a copy with equal bytes. The other kinds compare as doubles, which represent true, -42
    // and 0.25 exactly.
    if (c.value.type() == Value::Type::String) {
      EXPECT_EQ(back.handle(), c.value.handle());
    } else {
      EXPECT_EQ(back.asDouble(), c.value.asDouble()) << c.name;
    }
  }
  // Replacing a string field releases the old string: only the new one stays alive.
  ASSERT_TRUE(host.setProperty(g, "Label", host.utf8("second")).ok());
  EXPECT_EQ(host.getProperty(g, "Label").result.bytes(), "second");

  // Getter and setter functions receive the field offset.
  ASSERT_TRUE(host.setProperty(g, "Computed", Value::integer(10)).ok());
  // Looks at the field directly to show that the setter ran: 10 was written and 5 is stored.
  // Reading through the property alone would give 10 either way.
  EXPECT_EQ(gadget(g.handle())->computed, 5);
  EXPECT_EQ(host.getProperty(g, "Computed").result.asInteger(), 10);

  // Read-only properties refuse writes but read as a colour.
  gadget(g.handle())->tint = 0xFF8000;
  EXPECT_FALSE(host.setProperty(g, "Tint", Value::color(1)).ok());
  Value tint = host.getProperty(g, "Tint").result;
  EXPECT_EQ(tint.type(), Value::Type::Color);
  EXPECT_EQ(tint.asInteger(), 0xFF8000);

  EXPECT_FALSE(host.setProperty(g, "Count", host.utf8("x")).ok()) << "a string is not an integer";
  EXPECT_FALSE(host.getProperty(g, "Missing").ok());
}

TEST_F(HostClasses, CallsFillDefaultsChooseOverloadsAndWriteBackByref) {
  Value g = host.newObject("Gadget");
  EXPECT_EQ(host.callMethod(g, "Add", {Value::integer(1)}).result.asInteger(), 7 + 1 + 10);
  // The lower-case name must find the same method, and the explicit 2 replaces the default 10,
  // giving 7 + 1 + 2.
  EXPECT_EQ(host.callMethod(g, "add", {Value::integer(1), Value::integer(2)}).result.asInteger(), 10);
  EXPECT_EQ(host.callShared("Gadget", "Scale", {Value::number(1.5)}).result.asDouble(), 3.0);
  EXPECT_EQ(host.call("Arity", {Value::integer(4)}).result.asInteger(), 4);
  EXPECT_EQ(host.call("Arity", {Value::integer(4), Value::integer(5)}).result.asInteger(), 405);
  // No overload of Arity takes zero arguments and neither parameter has a default, so the call
  // fails instead of filling in zeros. In the next line the count fits but a string is not
  // converted to an integer.
  EXPECT_FALSE(host.call("Arity", {}).ok());
  EXPECT_FALSE(host.call("Arity", {host.utf8("four")}).ok());
  EXPECT_FALSE(host.call("NoSuchMethod", {}).ok());
  EXPECT_EQ(host.call("Big").result.asInteger(), int64_t(1) << 40);
  EXPECT_TRUE(host.call("Yes").result.asBoolean());

  Value s = host.utf8("abc");
  CallResult echoed = host.call("Echo", {s});
  // The same handle comes back, so the argument and the result each hold a reference to one
  // string, the second being the one Echo added.
  EXPECT_EQ(echoed.result.handle(), s.handle());

  // A named vector is needed here: the host writes the new value of a byref parameter back into
  // it, and a temporary list would be gone before it could be checked.
  std::vector<Value> args{host.utf8("old")};
  ASSERT_TRUE(host.call("Replace", args).ok());
  EXPECT_EQ(args[0].bytes(), "new");
}

TEST_F(HostClasses, AByReferenceStringVariableOwnsItsOneReference) {
  std::vector<Value> args{host.utf8("old")};
  // A raw handle holds no reference. It serves for comparison and for asking the host whether the
  // string still exists, and must not be read after Replace has released it.
  void *old = args[0].handle();
  // A count of 2 would mean the host kept a reference for itself during the call, and then
  // Replace's unlock would not free the old string.
  EXPECT_EQ(host.call("RefsOfByref", args).result.asInteger(), 1) << "the method gets the variable's own reference";
  EXPECT_EQ(args[0].handle(), old) << "a method that stores nothing leaves the variable as it was";
  ASSERT_TRUE(host.call("Replace", args).ok());
  EXPECT_EQ(args[0].bytes(), "new");
  EXPECT_FALSE(host.kindOf(old)) << "the method gave up the old string, which was the variable's only reference";
  // A method that stores a new string without giving up the old one leaks it, and the ledger shows it.
  void *replaced = args[0].handle();
  ASSERT_TRUE(host.call("ReplaceKeepingOld", args).ok());
  EXPECT_EQ(args[0].bytes(), "newer");
  // Two strings are still alive: "newer", which args holds properly, and "new", which has lost its
  // owner but keeps its reference.
  ASSERT_EQ(host.leaks().size(), 2u) << host.ledgerReport();
  EXPECT_EQ(host.kindOf(replaced), HandleKind::String);
  // Gives back the reference that the method dropped, so nothing is left over once args goes out
  // of scope.
  service<void (*)(void *)>("REALUnlockString")(replaced);
}

TEST_F(HostClasses, ExceptionsArriveWhenTheFunctionReturns) {
  CallResult r = host.call("Throw", {host.string("boom", 0x600)});
  // The call counts as successful even though the method raised: ok() says whether the call could
  // be made, and the exception travels in its own field.
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.exception.isNil());
  EXPECT_EQ(r.exception.className(), "NilObjectException");
  EXPECT_EQ(host.getProperty(r.exception, "Message").result.bytes(), "boom");
  EXPECT_TRUE(host.call("Yes").exception.isNil()) << "the next call starts without one";
}

TEST_F(HostClasses, SubclassTestsFollowTheClassChain) {
  // The service returns an int of which only the low byte is the answer, so the result is masked
  // with 0xFF before it is compared.
  auto isa = service<int (*)(void *, void *)>("RuntimeObjectIsa");
  auto classRef = service<void *(*)(const char *)>("pluginObjectType");
  struct Case {
    const char *object, *cls;
    bool expected;
  };
  // The rows go up the chain from NilObjectException through RuntimeException to Object, then try
  // the opposite direction, a sibling class and an unrelated one. Only a class itself and its
  // ancestors give true.
  const Case cases[] = {
      {"NilObjectException", "NilObjectException", true}, {"NilObjectException", "RuntimeException", true},
      {"NilObjectException", "Object", true},             {"RuntimeException", "NilObjectException", false},
      {"OutOfMemoryException", "NilObjectException", false}, {"Gadget", "Object", true},
      {"Gadget", "RuntimeException", false},
  };
  for (const Case &c : cases) {
    Value o = host.newObject(c.object);
    EXPECT_EQ(isa(o.handle(), classRef(c.cls)) & 0xFF, c.expected ? 1 : 0) << c.object << " isa " << c.cls;
  }
}

TEST_F(HostClasses, LedgerCatchesALeakAndAnOverRelease) {
  auto lock = service<void (*)(void *)>("REALLockString");
  auto unlock = service<void (*)(void *)>("REALUnlockString");
  {
    Value s = host.utf8("kept");
    lock(s.handle());  // a reference nobody gives back
  }
  // The Value has released its own reference at the brace above, so what remains is the one added
  // by lock.
  ASSERT_EQ(host.leaks().size(), 1u);
  EXPECT_EQ(host.leaks()[0].kind, HandleKind::String);
  // The report quotes the text of a leaked string, which helps to find where it came from.
  EXPECT_NE(host.ledgerReport().find("\"kept\""), std::string::npos);
  void *leaked = host.leaks()[0].handle;
  unlock(leaked);
  EXPECT_TRUE(host.leaks().empty());
  // The string is already gone after the unlock above. The ledger records the second release as a
  // fault and the test carries on.
  unlock(leaked);  // one release too many
  ASSERT_EQ(host.faults().size(), 1u);
  EXPECT_NE(host.faults()[0].find("over-release"), std::string::npos);
  host.clearFaults();  // made on purpose
}

TEST_F(HostClasses, GuardBandCatchesWritesOutsideInstanceData) {
  {
    // The block around the object matters: the fault is looked for after the object has been
    // destroyed.
    Value g = host.newObject("Gadget");
    // Code that forgets the instance offset writes over the object's own words or guard.
    memset(static_cast<char *>(g.handle()) + gGadgetClass.dataOffset - 4, 0, 4);
  }
  ASSERT_EQ(host.faults().size(), 1u);
  EXPECT_NE(host.faults()[0].find("outside its instance data"), std::string::npos);
  host.clearFaults();
}

// Any one byte of either guard band written is found: the band between the object's own words
// and its instance data, and the band after the instance data.
TEST_F(HostClasses, EveryByteOfBothGuardBandsIsWatched) {
  // Instance data is rounded up to a multiple of 16 before the second band starts. With 8-byte
  // pointers Gadget takes 40 bytes, so the band starts 48 bytes after dataOffset and the 8 bytes
  // of padding count as instance data.
  const size_t instanceEnd = size_t(gGadgetClass.dataOffset) + ((sizeof(Gadget) + 15) & ~size_t(15));
  std::vector<size_t> offsets;
  for (size_t at = kObjectHeaderSize; at < size_t(gGadgetClass.dataOffset); ++at) offsets.push_back(at);
  for (size_t at = instanceEnd; at < instanceEnd + kGuardBytes; ++at) offsets.push_back(at);
  // Guards the loops themselves: if the offset were smaller than the header, the first loop would
  // add nothing and the test could pass without trying that band.
  ASSERT_EQ(offsets.size(), size_t(gGadgetClass.dataOffset) - kObjectHeaderSize + kGuardBytes);
  // A new object for every byte, so that each fault can be traced to one offset and damage does
  // not add up.
  for (size_t at : offsets) {
    {
      Value g = host.newObject("Gadget");
      // Flipping a bit changes the byte whatever the guard pattern is; storing a fixed value could
      // happen to equal it and go unnoticed.
      static_cast<unsigned char *>(g.handle())[at] ^= 0x10;
    }
    const std::vector<std::string> faults = host.faults();
    ASSERT_EQ(faults.size(), 1u) << "byte " << at;
    EXPECT_NE(faults[0].find("outside its instance data"), std::string::npos);
    host.clearFaults();
  }
  // Writing the instance data to its padded end is no fault.
  {
    Value g = host.newObject("Gadget");
    memset(static_cast<unsigned char *>(g.handle()) + gGadgetClass.dataOffset, 0x5C,
           instanceEnd - size_t(gGadgetClass.dataOffset));
    // The fill has also overwritten the label pointer. It must be null again before the object
    // goes, or GadgetDestructor would unlock an address made of 5C bytes.
    gadget(g.handle())->label = nullptr;
  }
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
}

// --- Records the host refuses.

namespace {
ClassRecord gBadClass;
// The declaration breaks off in the middle of a parameter, so it cannot be parsed. The function
// itself is sound and is not called.
const MethodRecord kBadMethod{reinterpret_cast<void *>(&Arity), 0, "Broken(a as", 4};
// Offset 1000 lies far beyond the 8 bytes of data that the test gives the class, so direct access
// would reach outside the instance.
const PropertyRecord kOutside[] = {{0, "Far", "Integer", 6, kDirectAccess, kDirectAccess, 1000, {}}};
}  // namespace

// Uses a bare Host without the fixture, so the registry holds nothing but what these calls leave
// in it. Each of the five refused registrations must add one diagnostic and register nothing.
TEST(HostRefusals, MalformedRecordsGetADiagnosticNotACrash) {
  Host host;
  auto registerMethod = service<void (*)(const void *)>("PluginRegisterMethod");
  auto registerClass = service<void (*)(void *)>("PluginRegisterClass");
  registerMethod(&kBadMethod);
  registerMethod(nullptr);
  gBadClass = ClassRecord{};
  gBadClass.version = 9;
  gBadClass.name = "Bad";
  gBadClass.dataSize = 8;
  gBadClass.properties = kOutside;
  gBadClass.propertyCount = 1;
  registerClass(&gBadClass);
  // Here the contents are plausible but the version is not one the host takes; the diagnostic has
  // to name the number it found.
  ClassRecord wrongVersion{};
  wrongVersion.version = 3;
  wrongVersion.name = "Old";
  registerClass(&wrongVersion);
  registerClass(nullptr);
  EXPECT_TRUE(host.registry().globalMethods().empty());
  EXPECT_TRUE(host.registry().pluginClasses().empty());
  ASSERT_EQ(host.registry().diagnostics().size(), 5u);
  // Diagnostics keep the order of the calls: index 0 is the broken declaration, 1 the null method,
  // 2 the property out of range, 3 the version and 4 the null class.
  EXPECT_NE(host.registry().diagnostics()[0].find("Broken(a as"), std::string::npos);
  EXPECT_NE(host.registry().diagnostics()[2].find("outside the instance data"), std::string::npos);
  EXPECT_NE(host.registry().diagnostics()[3].find("version 3"), std::string::npos);
}

// --- Strings.

class HostStrings : public HostTest {};

TEST_F(HostStrings, ConversionsRoundTripThroughTheService) {
  auto convert = service<void *(*)(void *, uint32_t)>("REALConvertString");
  const std::string text = "Gr\xC3\xBC\xC3\x9F \xE2\x80\xA2";  // "Grüß •"
  const uint32_t encodings[] = {kEncodingMacRoman, kEncodingUTF16, kEncodingUTF32, kEncodingUTF8};
  Value original = host.utf8(text);
  for (uint32_t e : encodings) {
    // The service returns a string with a reference for the caller. Adopting takes that reference
    // over without adding one, so the Value releases it and nothing leaks.
    Value there = Value::adopt(host.ledger(), HandleKind::String, convert(original.handle(), e));
    ASSERT_FALSE(there.isNil()) << std::hex << e;
    // The new string must be tagged with its encoding, since the conversion back takes the source
    // encoding from the string itself.
    EXPECT_EQ(there.encoding(), e);
    Value back = Value::adopt(host.ledger(), HandleKind::String, convert(there.handle(), kEncodingUTF8));
    EXPECT_EQ(back.bytes(), text) << std::hex << e;
  }
  // Latin-1 and ASCII cannot hold the bullet: the host gives nil rather than a guess.
  EXPECT_EQ(convert(original.handle(), kEncodingISOLatin1), nullptr);
  EXPECT_EQ(convert(original.handle(), kEncodingASCII), nullptr);
  // The injected failure is used up by the next conversion, which would otherwise succeed, as the
  // loop above showed for the same encoding.
  controls.fail(Failure::Conversion);
  EXPECT_EQ(convert(original.handle(), kEncodingUTF16), nullptr);
  Value afterwards = Value::adopt(host.ledger(), HandleKind::String, convert(original.handle(), kEncodingUTF8));
  EXPECT_FALSE(afterwards.isNil()) << "only the next conversion fails";
}

TEST_F(HostStrings, StringRecordIsReadableWordByWord) {
  Value s = host.string("abc", kEncodingMacRoman);
  auto words = static_cast<const uintptr_t *>(s.handle());
  // The second word points at storage whose first byte comes before the text, so the characters
  // start one byte in. Four bytes are compared to include the zero that follows the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(words[1]) + 1, 4), std::string("abc\0", 4));
  // The fourth word is the length in bytes, without the terminating zero.
  EXPECT_EQ(words[3], 3u);
}

TEST_F(HostStrings, StringDataPointsIntoTheStringAndHoldsItUntilDisposed) {
  auto getData = service<int (*)(void *, uint32_t, StringDataRecord *)>("PluginGetStringData");
  auto dispose = service<void (*)(StringDataRecord *)>("PluginDisposeStringData");
  StringDataRecord same{}, other{};
  {
    Value s = host.utf8("\xC3\xA9");
    // With no encoding asked for, nothing is converted and the record points straight into the
    // string's own storage, past the leading byte.
    ASSERT_EQ(getData(s.handle(), kEncodingNone, &same) & 0xFF, 1);
    EXPECT_EQ(same.data, static_cast<StringRecord *>(s.handle())->storage + 1);
    // This needs a conversion, so the record refers to a second string: the two UTF-8 bytes C3 A9
    // become the single byte 8E.
    ASSERT_EQ(getData(s.handle(), kEncodingMacRoman, &other) & 0xFF, 1);
    EXPECT_EQ(std::string(static_cast<const char *>(other.data), other.length + 1), std::string("\x8E\0", 2));
  }
  // The Value s is gone, yet the original and the converted string both live on, each held by its
  // record. Disposing of the records releases them.
  EXPECT_EQ(host.leaks().size(), 2u) << "both records still hold a string";
  dispose(&same);
  dispose(&other);
  EXPECT_TRUE(host.leaks().empty());
}

TEST_F(HostStrings, FailureInjectionSkipsThenFails) {
  auto build = service<void *(*)(const void *, int32_t)>("REALBuildString");
  // Lets one build through and then fails two: "a" succeeds, "b" and "c" give nil, and "d"
  // succeeds again.
  controls.fail(Failure::StringBuild, 1, 2);
  Value first = Value::adopt(host.ledger(), HandleKind::String, build("a", 1));
  EXPECT_FALSE(first.isNil());
  EXPECT_EQ(build("b", 1), nullptr);
  EXPECT_EQ(build("c", 1), nullptr);
  Value fourth = Value::adopt(host.ledger(), HandleKind::String, build("d", 1));
  EXPECT_FALSE(fourth.isNil());
  EXPECT_EQ(fourth.encoding(), kEncodingNone) << "a built string has no encoding until tagged";
}

TEST_F(HostStrings, HostMethodsLoadByDeclaration) {
  // Methods of the host are found by their declaration. The odd spacing in the LenB request shows
  // that the text is matched by meaning, not character by character.
  auto load = service<void *(*)(const char *, const char *)>("REALLoadGlobalMethod");
  auto lenB = reinterpret_cast<int32_t (*)(void *)>(load(nullptr, "LenB( s as string ) as integer"));
  auto varType = reinterpret_cast<int32_t (*)(void *)>(load(nullptr, "VarType(value As Variant) As Int32"));
  ASSERT_NE(lenB, nullptr);
  ASSERT_NE(varType, nullptr);
  EXPECT_EQ(load(nullptr, "Nothing(a as integer)"), nullptr);
  // Counts bytes, not characters: e-acute is one character but two bytes in UTF-8. The temporary
  // string lives until the end of the statement, so its handle is valid during the call.
  EXPECT_EQ(lenB(host.utf8("\xC3\xA9").handle()), 2);
  EXPECT_EQ(lenB(nullptr), 0);
  struct Case {
    Value v;
    int32_t code;
  };
  // An array's code is 0x1000 plus the code of its element type: integers are 2, so an integer
  // array is 0x1002, and booleans are 11, giving 0x100B. A string passed directly gives 8, the
  // same as one boxed in a variant.
  std::vector<Case> cases;
  cases.push_back({Value(), 0});
  cases.push_back({host.boxVariant(Value::integer(3)), 2});
  cases.push_back({host.boxVariant(Value::number(1.5)), 5});
  cases.push_back({host.boxVariant(host.utf8("x")), 8});
  cases.push_back({host.newObject("Object"), 9});
  cases.push_back({host.newArray(ArrayElement::Object, {}), 0x1009});
  cases.push_back({host.newArray(ArrayElement::Integer, {Value::integer(1)}), 0x1002});
  cases.push_back({host.newArray(ArrayElement::String, {}), 0x1008});
  cases.push_back({host.newArray(ArrayElement::Double, {Value::number(0.5)}), 0x1005});
  cases.push_back({host.newArray(ArrayElement::Boolean, {}), 0x100B});
  cases.push_back({host.boxVariant(Value::boolean(true)), 11});
  cases.push_back({host.boxVariant(Value::color(0xFF0000)), 16});
  cases.push_back({host.memoryBlock("ab"), 9});
  cases.push_back({host.utf8("y"), 8});
  for (const Case &c : cases) EXPECT_EQ(varType(c.v.handle()), c.code);
}

TEST_F(HostStrings, MemoryBlocksAreZeroFilledAndFailOnRequest) {
  auto make = service<void *(*)(int32_t)>("newMemoryBlock");
  auto ptr = service<void *(*)(void *)>("memoryBlockGetPtr");
  auto size = service<int32_t (*)(void *)>("memoryBlockGetSize");
  Value b = Value::adopt(host.ledger(), HandleKind::MemoryBlock, make(16));
  ASSERT_FALSE(b.isNil());
  EXPECT_EQ(size(b.handle()), 16);
  EXPECT_EQ(std::string(static_cast<char *>(ptr(b.handle())), 16), std::string(16, '\0'));
  // A negative size gives nil and does not use up an injected failure, which is set only
  // afterwards.
  EXPECT_EQ(make(-1), nullptr);
  controls.fail(Failure::MemoryBlock);
  EXPECT_EQ(make(4), nullptr);
  // Both accessors accept a null block and answer with zero and null, so a caller whose allocation
  // failed can still ask.
  EXPECT_EQ(size(nullptr), 0);
  EXPECT_EQ(ptr(nullptr), nullptr);
}

// Blocks of every size: every byte and the one after the last start zero, and a block written to
// its last byte leaves its own record and every other block as they were.
TEST_F(HostStrings, MemoryBlocksOfEverySizeHoldTheirBytesApart) {
  auto make = service<void *(*)(int32_t)>("newMemoryBlock");
  auto ptr = service<void *(*)(void *)>("memoryBlockGetPtr");
  auto size = service<int32_t (*)(void *)>("memoryBlockGetSize");
  // Zero, one, and sizes on and beside multiples of 16 and the 256 mark, where rounding to a slot
  // is most likely to be off by one.
  const int32_t sizes[] = {0, 1, 15, 16, 70, 80, 255, 256, 257, 4096};
  std::vector<Value> blocks;
  for (int32_t n : sizes) {
    blocks.push_back(Value::adopt(host.ledger(), HandleKind::MemoryBlock, make(n)));
    ASSERT_FALSE(blocks.back().isNil()) << n;
    auto *bytes = static_cast<unsigned char *>(ptr(blocks.back().handle()));
    ASSERT_NE(bytes, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u) << n;
    // One byte more than the block's size is read, because a zero after the last byte is part of
    // what the host provides. Even an empty block has that byte.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), size_t(n) + 1), std::string(size_t(n) + 1, '\0')) << n;
  }
  // All blocks are filled before any is checked, each with its own value from A0 to A9, so a block
  // that overlapped another would show the wrong fill.
  for (size_t i = 0; i < blocks.size(); ++i)
    memset(ptr(blocks[i].handle()), int(0xA0 + i), size_t(sizes[i]));
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The host must still recognise the handle, which shows that writing the neighbouring blocks
    // to their ends did not damage this block's record.
    EXPECT_EQ(host.kindOf(blocks[i].handle()), HandleKind::MemoryBlock) << sizes[i];
    EXPECT_EQ(size(blocks[i].handle()), sizes[i]);
    auto *bytes = static_cast<const char *>(ptr(blocks[i].handle()));
    EXPECT_EQ(std::string(bytes, size_t(sizes[i])), std::string(size_t(sizes[i]), char(0xA0 + i))) << sizes[i];
    // The block was written up to its last byte, so the zero after it has to be untouched both by
    // that write and by those of the other blocks.
    EXPECT_EQ(bytes[sizes[i]], '\0') << sizes[i];
  }
}
