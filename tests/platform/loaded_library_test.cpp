// System libraries opened on first use: the loader itself, and that the platform maps ICU and
// libblkid only when a call needs them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/cf_string.h"
#include "platform/loaded_library.h"
#include "platform_test_support.h"

namespace {

using zkt::test::Owned;
using zkt::test::Str;
using zkt::test::Units;
using zkt::test::Utf8;
using LoadedLibraryTest = zkt::test::PlatformTest;

// Whether a file whose name holds `name` is mapped into this process, as the kernel lists it.
bool Mapped(const std::string &name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

zkt::LoadedLibrary gLibc("libc.so.6");
zkt::LoadedLibrary gNowhere("libzkt-no-such-library.so.1");

TEST_F(LoadedLibraryTest, FindsAFunctionOfALibraryByItsSoname) {
  void *found = gLibc.Find("getpid");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, dlsym(RTLD_DEFAULT, "getpid"));
  EXPECT_EQ(gLibc.Find("zkt_no_such_function"), nullptr);
  // Typed as the headers declare it, and looked up once.
  auto typed = ZKT_LOADED_FUNCTION(gLibc, getpid);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed(), getpid());
}

TEST_F(LoadedLibraryTest, AMissingLibraryGivesNothingEveryTime) {
  EXPECT_EQ(gNowhere.Find("getpid"), nullptr);
  EXPECT_EQ(gNowhere.Find("getpid"), nullptr);
  auto typed = ZKT_LOADED_FUNCTION(gNowhere, getpid);
  EXPECT_EQ(typed, nullptr);
}

TEST_F(LoadedLibraryTest, IcuIsMappedOnlyForTextBeyondAscii) {
  ASSERT_FALSE(Mapped("libicuuc.so")) << "ICU mapped before any text was converted";
  ASSERT_FALSE(Mapped("libblkid.so")) << "libblkid mapped before any volume was asked about";
  {
    Owned<CFStringRef> ascii = Str("NSURLVolumeUUIDStringKey\t\x01\x7F");
    ASSERT_TRUE(ascii);
    EXPECT_EQ(Units(ascii.get()), std::u16string(u"NSURLVolumeUUIDStringKey\t\x01\x7F"));
    EXPECT_EQ(Utf8(ascii.get()), "NSURLVolumeUUIDStringKey\t\x01\x7F");
    char bytes[8];
    Owned<CFStringRef> word = Str("plain");
    ASSERT_TRUE(CFStringGetCString(word.get(), bytes, sizeof bytes, kCFStringEncodingASCII));
    EXPECT_STREQ(bytes, "plain");
  }
  EXPECT_FALSE(Mapped("libicuuc.so")) << "ICU mapped for ASCII text";

  Owned<CFStringRef> accented = Str("caf\xC3\xA9");
  ASSERT_TRUE(accented);
  EXPECT_TRUE(Mapped("libicuuc.so"));
  EXPECT_EQ(Units(accented.get()), std::u16string(u"caf\u00E9"));
  EXPECT_EQ(Utf8(accented.get()), "caf\xC3\xA9");
  // Beyond ASCII, ASCII still refuses it, and malformed UTF-8 is still refused.
  char bytes[8];
  EXPECT_FALSE(CFStringGetCString(accented.get(), bytes, sizeof bytes, kCFStringEncodingASCII));
  EXPECT_FALSE(Str("caf\xC3"));
  EXPECT_FALSE(Str("\x80"));
}

}  // namespace
