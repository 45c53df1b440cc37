// The record rules the registry applies and a validator calls: each rule at its edges, and the
// registry refusing the records of plug-ins that break them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/registration/definition_rules.h"
#include "host/registration/registry.h"
#include "host/types.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"

using namespace zkthost;

// Stricter than the type names of a declaration: there Int32 reads as integer, here it names no
// property type. Padding is not trimmed either, so "Integer " is refused.
TEST(RecordRules, PropertyTypesAreTheFiveNamesInAnyCase) {
  struct Case {
    const char *name;
    std::optional<BaseType> type;
  };
  const Case cases[] = {
      {"Integer", BaseType::Integer}, {"double", BaseType::Double}, {"COLOR", BaseType::Color},
      {"boolean", BaseType::Boolean}, {"String", BaseType::String},
      // Other spellings of those types, types no property may have, and names of no type.
      {"Int32", std::nullopt}, {"INT32", std::nullopt}, {"Single", std::nullopt}, {"UInt32", std::nullopt},
      {"Int64", std::nullopt}, {"Ptr", std::nullopt}, {"Variant", std::nullopt}, {"FolderItem", std::nullopt},
      {"", std::nullopt}, {"Integer ", std::nullopt}, {"Integers", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(propertyTypeNamed(c.name), c.type) << c.name;
}

// A field fits when its offset is not negative, offset plus size stays within the data, and the
// offset is a multiple of the type's alignment. A double at 16 of 20 bytes would end at 24 and
// lies outside, while a boolean at 15 of 16 takes the last byte and fits. INTPTR_MAX checks that
// the sum does not overflow into a small number.
TEST(RecordRules, DirectFieldsLieWhollyInsideTheInstanceDataAndAligned) {
  enum class Verdict { Fits, Outside, Misaligned };
  struct Case {
    intptr_t param;
    BaseType type;
    intptr_t dataSize;
    Verdict verdict;
  };
  // A string field is as large as a pointer, so offset 4 is aligned where pointers take 4 bytes
  // and misaligned where they take 8.
  const bool wide = sizeof(void *) == 8;
  const Case cases[] = {
      {0, BaseType::Integer, 4, Verdict::Fits},
      {8, BaseType::Double, 16, Verdict::Fits},
      {16, BaseType::Double, 20, Verdict::Outside},
      {12, BaseType::Double, 16, Verdict::Outside},
      {-1, BaseType::Boolean, 16, Verdict::Outside},
      {16, BaseType::Boolean, 16, Verdict::Outside},
      {15, BaseType::Boolean, 16, Verdict::Fits},
      {0, BaseType::Integer, 0, Verdict::Outside},
      {4, BaseType::Integer, -8, Verdict::Outside},
      {INTPTR_MAX, BaseType::Integer, 16, Verdict::Outside},
      {2, BaseType::Integer, 16, Verdict::Misaligned},
      {6, BaseType::Color, 16, Verdict::Misaligned},
      {3, BaseType::Boolean, 16, Verdict::Fits},
      {4, BaseType::String, 16, wide ? Verdict::Misaligned : Verdict::Fits},
      {1, BaseType::Double, 16, Verdict::Misaligned},
  };
  for (const Case &c : cases) {
    const std::optional<std::string> problem = directFieldProblem(c.param, c.type, c.dataSize);
    // The verdict is read from the wording of the message, so rewording it means changing these
    // searches. A message that matches neither phrase becomes -1, which equals no verdict and
    // fails the row.
    const Verdict got = !problem ? Verdict::Fits
                        : problem->find("outside the instance data") != std::string::npos ? Verdict::Outside
                        : problem->find("is not aligned") != std::string::npos          ? Verdict::Misaligned
                                                                                        : Verdict(-1);
    EXPECT_EQ(int(got), int(c.verdict)) << c.param << " of " << c.dataSize << ": " << problem.value_or("fits");
  }
  // The field would end at 13 + 8 = 21, one byte too far. Offset 13 is misaligned as well, so this
  // also pins that lying outside is reported first.
  EXPECT_EQ(directFieldProblem(13, BaseType::Double, 20), "the field at 13 (8 bytes) lies outside the instance data of 20 bytes");
  EXPECT_EQ(directFieldProblem(2, BaseType::Integer, 16), "the field at 2 is not aligned to 4 bytes for its type");
}

// Zero is a valid size and a negative one is not. The upper limit lies somewhere from 1 << 30,
// which passes, to below INT32_MAX, which does not.
TEST(RecordRules, InstanceSizesAHostCanMake) {
  EXPECT_FALSE(instanceSizeProblem(0, 48));
  EXPECT_FALSE(instanceSizeProblem(96, 48));
  EXPECT_FALSE(instanceSizeProblem(1 << 30, 48));
  EXPECT_EQ(instanceSizeProblem(-16, 48), "negative instance size");
  EXPECT_EQ(instanceSizeProblem(INT32_MAX, 48), "instance size 2147483647 is more than a host can make");
  // The value needs a 64-bit intptr_t. Its low 32 bits are all zero, so a check that narrowed the
  // size to 32 bits would take it for an acceptable 0.
  if (sizeof(intptr_t) == 8) {
    EXPECT_EQ(instanceSizeProblem(intptr_t(int64_t(1) << 44), 48), "instance size 17592186044416 is more than a host can make");
  }
}

TEST(RecordRules, VersionsAndTables) {
  // Only its address is used, as a table pointer that is not null.
  int record = 0;
  EXPECT_FALSE(versionProblem(9));
  EXPECT_EQ(versionProblem(3), "record version 3, expected 9");
  // No table and a count of zero is how a record says that it has no entries, so it is not a
  // problem.
  EXPECT_FALSE(tableProblem(nullptr, 0));
  EXPECT_FALSE(tableProblem(&record, 1));
  EXPECT_EQ(tableProblem(nullptr, 2), "a table count without a table");
  EXPECT_EQ(tableProblem(&record, -1), "a negative table count");
}

// The message quotes the first argument, the later of the two properties, in its own spelling:
// "count" against an earlier "Count" is reported as count.
TEST(RecordRules, PropertyNamesDifferInMoreThanLetterCase) {
  EXPECT_EQ(samePropertyNameProblem("count", "Count"), "a second property count of that name");
  EXPECT_EQ(samePropertyNameProblem("Count", "Count"), "a second property Count of that name");
  for (const char *other : {"Counts", "Coun", "", "Count "}) EXPECT_FALSE(samePropertyNameProblem(other, "Count")) << other;
}

// Only the method name, the parameter types and byref tell two methods apart. Parameter names,
// defaults and the result do not count, and class types are compared by name.
TEST(RecordRules, MethodsOfATableDifferInNameOrParameterTypes) {
  struct Case {
    const char *method, *earlier;
    bool same;
  };
  const Case cases[] = {
      {"f(b as Integer)", "F(a as integer)", true},
      {"F(a as integer) as string", "F(a as integer) as integer", true},  // the result does not tell them apart
      {"F(a as integer)", "F(a as integer = 0)", true},
      {"F", "f()", true},
      {"F(a as integer, b as integer)", "F(a as integer)", false},
      {"F(byref a as integer)", "F(a as integer)", false},
      {"F(a as string)", "F(a as integer)", false},
      {"F(a as Int64)", "F(a as integer)", false},
      {"G(a as integer)", "F(a as integer)", false},
      {"F(a as StyleDataZKT)", "F(a as TimeZoneZKT)", false},
  };
  for (const Case &c : cases) {
    ParseResult method = parseDeclaration(c.method), earlier = parseDeclaration(c.earlier);
    // Both texts must parse before either is dereferenced, so a typing mistake in the table shows
    // up as its own failure.
    ASSERT_TRUE(method.declaration && earlier.declaration) << c.method << " / " << c.earlier;
    EXPECT_EQ(bool(sameSignatureProblem(*method.declaration, *earlier.declaration)), c.same)
        << c.method << " / " << c.earlier;
  }
  ParseResult twice = parseDeclaration("twiceZKT(b as Integer) as integer"), once = parseDeclaration("TwiceZKT(a as integer)");
  EXPECT_EQ(sameSignatureProblem(*twice.declaration, *once.declaration),
            "a second method twiceZKT with the same parameter types");
}

// --- The registry applies the rules to what a plug-in registers.

namespace {

// Reads outcomes from the registry's event log, where a refusal is recorded with its full reason
// as the event's name.
class RegistryRules : public HostTest {
 protected:
  // Loads a plug-in and gives back what the registry refused, in order.
  std::vector<std::string> load(const std::string &path) {
    std::string error;
    // A refused record does not make the load fail: the plug-in still loads, and its other records
    // are still taken.
    EXPECT_TRUE(host.loadModule(path, &error)) << error;
    std::vector<std::string> refused;
    // Walks the log from its beginning, so a second load in one test would return the earlier
    // refusals again. The tests here load one plug-in each.
    for (const RegistrationEvent &e : host.registry().events())
      if (e.kind == RegistrationEvent::Kind::Refused) refused.push_back(e.name);
    return refused;
  }
  // Names of the classes the registry accepted, in the order they were logged.
  std::vector<std::string> classes() const {
    std::vector<std::string> out;
    for (const RegistrationEvent &e : host.registry().events())
      if (e.kind == RegistrationEvent::Kind::Class) out.push_back(e.name);
    return out;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

// One bad property costs the whole class. In the first class the field would end at 16 + 4 = 20 in
// 16 bytes of data; in the second, offset 2 is no multiple of 4.
TEST_F(RegistryRules, AMisplacedDirectFieldIsAFaultAndItsClassIsRefused) {
  const Lines refused = load(ZKT_FIXTURE("field_outside_instance"));
  const Lines expected = {
      "class OutsideZKT refused: property Beyond: the field at 16 (4 bytes) lies outside the instance data of 16 bytes",
      "class MisalignedZKT refused: property Count: the field at 2 is not aligned to 4 bytes for its type"};
  EXPECT_EQ(refused, expected);
  // The fault repeats the refusal text behind the name of the entry point that was called.
  EXPECT_EQ(host.faults(), Lines({"PluginRegisterClass: " + expected[0], "PluginRegisterClass: " + expected[1]}));
  EXPECT_TRUE(classes().empty());
  EXPECT_FALSE(host.registry().findClass("MisalignedZKT"));
  // These faults were provoked on purpose, so they are cleared once checked.
  host.clearFaults();
}

// The refusal must not end registration: SoundZKT from the same plug-in is still accepted.
TEST_F(RegistryRules, ANegativeInstanceSizeIsAFaultAndTheNextClassIsTaken) {
  const Lines refused = load(ZKT_FIXTURE("negative_instance_size"));
  EXPECT_EQ(refused, Lines({"class NegativeZKT refused: negative instance size"}));
  EXPECT_EQ(host.faults(), Lines({"PluginRegisterClass: class NegativeZKT refused: negative instance size"}));
  EXPECT_EQ(classes(), Lines({"SoundZKT"}));
  host.clearFaults();
}

TEST_F(RegistryRules, ASecondPropertyOrMethodOfOneNameIsRefused) {
  const Lines refused = load(ZKT_FIXTURE("duplicate_names"));
  // The refusals cover a property, a method, a shared method and an extension method, and the
  // order of the log is part of the check. The second names differ from the first in letter case
  // at most.
  EXPECT_EQ(refused, Lines({"class TwicePropertyZKT refused: a second property count of that name",
                            "class TwiceMethodZKT refused: a second method PICK with the same parameter types",
                            "class TwiceSharedZKT refused: shared: a second method seven with the same parameter types",
                            "extension refused: a second method echozkt with the same parameter types"}));
  EXPECT_EQ(classes(), Lines({"SoundZKT"})) << "names that differ in what they take are no seconds";
  // A second name is the plug-in's mistake about its own records, not misuse of the host.
  EXPECT_TRUE(host.faults().empty());
}

// The earlier registration wins, and the later one leaves no trace among the methods that can be
// chosen.
TEST_F(RegistryRules, ASecondGlobalMethodOfOneSignatureIsRefusedAndTheFirstServes) {
  const Lines refused = load(ZKT_FIXTURE("duplicate_method"));
  EXPECT_EQ(refused, Lines({"global method twiceZKT(b as Integer) as integer refused: "
                            "a second method twiceZKT with the same parameter types"}));
  const MethodChoice twice = host.registry().choose("TwiceZKT", 1);
  ASSERT_NE(twice.method, nullptr) << twice.error;
  // The spelling shows which of the two was kept: the refused one is written twiceZKT with a
  // parameter b.
  EXPECT_EQ(twice.method->text, "TwiceZKT(a as integer) as integer");
  EXPECT_NE(host.registry().choose("OnceZKT", 2).method, nullptr) << "its other form differs in its arguments";
  EXPECT_TRUE(host.faults().empty());
}
