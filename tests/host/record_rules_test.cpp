// The record rules the registry applies and a validator calls: each rule at its edges.
#include <gtest/gtest.h>

#include <climits>

#include "host/record_rules.h"
#include "host/types.h"

using namespace zkthost;

TEST(RecordRules, PropertyTypesAreTheFiveNamesInAnyCase) {
  EXPECT_EQ(propertyTypeNamed("Integer"), BaseType::Integer);
  EXPECT_EQ(propertyTypeNamed("double"), BaseType::Double);
  EXPECT_EQ(propertyTypeNamed("COLOR"), BaseType::Color);
  // The whole name has to match apart from case: a trailing space is not trimmed, and other type
  // names such as Int32 or Single give no type, as does empty text.
  for (const char *other : {"", "Int32", "Single", "Integer ", "Variant"}) EXPECT_FALSE(propertyTypeNamed(other)) << other;
}

TEST(RecordRules, DirectFieldsLieWhollyInsideTheInstanceData) {
  struct Case {
    intptr_t param;
    BaseType type;
    intptr_t dataSize;
    bool fits;
  };
  // A field fits when its offset is not negative and offset plus size stays within the data: a
  // Double at 12 ends at 20 of 20, one at 13 would end at 21. INTPTR_MAX plus a size overflows, so
  // a rule that simply added the two could wrap and accept it.
  const Case cases[] = {
      {0, BaseType::Integer, 4, true},   {12, BaseType::Double, 20, true},  {13, BaseType::Double, 20, false},
      {-1, BaseType::Boolean, 16, false}, {16, BaseType::Boolean, 16, false}, {0, BaseType::Integer, 0, false},
      {INTPTR_MAX, BaseType::Integer, 16, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(!directFieldProblem(c.param, c.type, c.dataSize), c.fits) << c.param << " of " << c.dataSize;
  EXPECT_EQ(directFieldProblem(13, BaseType::Double, 20), "the field at 13 (8 bytes) lies outside the instance data of 20 bytes");
}

TEST(RecordRules, InstanceSizesAHostCanMake) {
  EXPECT_FALSE(instanceSizeProblem(0, 48));
  EXPECT_FALSE(instanceSizeProblem(96, 48));
  // The limit lies between this size, still accepted, and INT32_MAX, refused below.
  EXPECT_FALSE(instanceSizeProblem(1 << 30, 48));
  EXPECT_EQ(instanceSizeProblem(-16, 48), "negative instance size");
  EXPECT_EQ(instanceSizeProblem(INT32_MAX, 48), "instance size 2147483647 is more than a host can make");
  // Where intptr_t has 32 bits, 1 << 44 would be cut to 0, which is an accepted size.
  if (sizeof(intptr_t) == 8) {
    EXPECT_EQ(instanceSizeProblem(intptr_t(int64_t(1) << 44), 48), "instance size 17592186044416 is more than a host can make");
  }
}

TEST(RecordRules, VersionsAndTables) {
  int record = 0;
  EXPECT_FALSE(versionProblem(9));
  EXPECT_EQ(versionProblem(3), "record version 3, expected 9");
  EXPECT_FALSE(tableProblem(nullptr, 0));
  EXPECT_FALSE(tableProblem(&record, 1));
  EXPECT_EQ(tableProblem(nullptr, 2), "a table count without a table");
  // The pointer is good here, so the count alone is at fault.
  EXPECT_EQ(tableProblem(&record, -1), "a negative table count");
}
