/*
 * Checks the mapping between classic font numbers and names in both directions. The fixture looks
 * up the two functions by name in the Carbon bundle, and its helpers convert between C++ strings
 * and Pascal strings, whose first byte is the length, so the tests compare plain values. The
 * function pointers come from the loaded bundle, so they are used only between SetUp and TearDown.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fonts.h"
#include "platform_test_support.h"

namespace {

using zkt::test::FrameworkBundle;
using zkt::test::Lookup;
using zkt::test::Owned;

class FontsTest : public zkt::test::PlatformTest {
 protected:
  void SetUp() override {
    bundle_ = FrameworkBundle("Carbon");
    ASSERT_TRUE(bundle_);
    ASSERT_TRUE(CFBundleLoadExecutable(bundle_.get()));
    getFontName_ = Lookup<GetFontNameProcPtr>(bundle_.get(), "GetFontName");
    getFNum_ = Lookup<GetFNumProcPtr>(bundle_.get(), "GetFNum");
    ASSERT_NE(getFontName_, nullptr);
    ASSERT_NE(getFNum_, nullptr);
  }
  void TearDown() override {
    bundle_.reset();
    PlatformTest::TearDown();
  }

  std::string NameOf(SInt16 number) {
    Str255 name;
    // A call that wrote nothing would yield 238 bytes here, so it can't pass for an empty name.
    name[0] = 0xEE;  // anything but what is written
    getFontName_(number, name);
    return std::string(reinterpret_cast<const char *>(name + 1), name[0]);
  }

  SInt16 NumberOf(const std::string &name) {
    Str255 pascal;
    // The length must fit in one byte, so a name may have at most 255 bytes.
    pascal[0] = static_cast<unsigned char>(name.size());
    name.copy(reinterpret_cast<char *>(pascal + 1), name.size());
    // Zero is both Chicago's number and the answer for an unknown name, so the start value must be
    // neither.
    SInt16 number = -999;
    getFNum_(pascal, &number);
    return number;
  }

  Owned<CFBundleRef> bundle_;
  GetFontNameProcPtr getFontName_ = nullptr;
  GetFNumProcPtr getFNum_ = nullptr;
};

struct Family {
  SInt16 number;
  const char *name;
};

constexpr Family kClassicFamilies[] = {
    {0, "Chicago"},  {2, "New York"},      {3, "Geneva"},   {4, "Monaco"},
    {5, "Venice"},   {6, "London"},        {7, "Athens"},   {8, "San Francisco"},
    {9, "Toronto"},  {11, "Cairo"},        {12, "Los Angeles"}, {20, "Times"},
    {21, "Helvetica"}, {22, "Courier"},    {23, "Symbol"},  {24, "Mobile"}};

TEST_F(FontsTest, FamiliesBothWays) {
  for (const Family &family : kClassicFamilies) {
    EXPECT_EQ(NameOf(family.number), family.name) << family.number;
    EXPECT_EQ(NumberOf(family.name), family.number) << family.name;
  }
}

TEST_F(FontsTest, ApplicationFontIsGenevaButGenevaIsThree) {
  // Two numbers lead to Geneva, but the name leads back to just one of them.
  EXPECT_EQ(NameOf(applFont), "Geneva");
  EXPECT_EQ(NameOf(systemFont), "Chicago");
  EXPECT_EQ(NumberOf("Geneva"), kFontIDGeneva);
  EXPECT_EQ(NumberOf("Chicago"), systemFont);
}

TEST_F(FontsTest, NamesIgnoreCase) {
  struct Case {
    const char *name;
    SInt16 number;
  };
  for (const Case &c : {Case{"geneva", 3}, Case{"GENEVA", 3}, Case{"new YORK", 2},
                        Case{"san francisco", 8}, Case{"cHiCaGo", 0}}) {
    EXPECT_EQ(NumberOf(c.name), c.number) << c.name;
  }
}

TEST_F(FontsTest, UnknownNumbersAndNames) {
  // These are gaps in the table, numbers beyond it and both ends of the SInt16 range.
  for (SInt16 number : {-1, 10, 13, 19, 25, 200, 32767, -32768})
    EXPECT_EQ(NameOf(number), "") << number;
  // Near misses: a prefix, added or dropped spaces and a longer name must not match.
  for (const char *name : {"Arial", "", "Genev", "Geneva ", " Geneva", "NewYork", "Times New Roman"})
    EXPECT_EQ(NumberOf(name), 0) << '"' << name << '"';
}

TEST_F(FontsTest, NullArgumentsAreHarmless) {
  getFontName_(3, nullptr);
  getFNum_(nullptr, nullptr);
  // Starting from 7 shows that the call itself stores the 0.
  SInt16 number = 7;
  getFNum_(nullptr, &number);
  EXPECT_EQ(number, 0);
}

}  // namespace
