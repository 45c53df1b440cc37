// The growable byte buffer and the platform-string conversion.
#include <gtest/gtest.h>

#include "platform/cf_base.h"
#include "platform/memory.h"
#include "platform/test_controls.h"
#include "plugin/runtime_helpers.h"
#include "text/string_building.h"
#include "tests/support/calloc_counter.h"
#include "tests/support/host_fixture.h"

using zkthost::HandleKind;
using zkthost::Value;

class StringBuilding : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  // Platform handles and CF objects are counted apart from the host's references, so both counts
  // must be back at zero before the host's own checks run.
  void TearDown() override {
    EXPECT_EQ(ZKTPlatformLiveHandles(), 0u);
    EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
    HostTest::TearDown();
  }
};

TEST_F(StringBuilding, GrowsOnceToNeedPlus4096AndFinishesIntoOneString) {
  AsciiStringHandle buffer{};
  ASSERT_TRUE(InitUTF8(buffer, 1000));
  EXPECT_EQ(buffer.encoding, 0x08000100u);
  std::string expected;
  for (int i = 0; i < 996; ++i) {
    char c = char('a' + i % 26);
    AddBinary(buffer, &c, 1);
    expected += c;
  }
  EXPECT_EQ(buffer.capacityBytes, 1000) << "996 bytes and the reserve of 4 fit";
  // The 997th byte with the reserve of 4 needs 1001 bytes, one more than there is, so the block
  // grows to 1001 + 4096 = 5097.
  AddString(buffer, "!");
  expected += "!";
  EXPECT_EQ(buffer.capacityBytes, 5097);
  EXPECT_EQ(getHandleSize(buffer.handle), 5097);
  EXPECT_EQ(buffer.usedBytes, 997);
  // Finish hands its reference to the caller; adopt takes it over, so the Value releases it.
  Value s = Value::adopt(host.ledger(), HandleKind::String, Finish(buffer));
  EXPECT_EQ(s.bytes(), expected);
  EXPECT_EQ(s.encoding(), 0x08000100u);
  // Finish also closes the buffer, leaving the same empty state as a failed start.
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(buffer.usedBytes, 0);
  EXPECT_EQ(buffer.capacityBytes, 0);
}

TEST_F(StringBuilding, EmptyAppendsChangeNothing) {
  AsciiStringHandle buffer{};
  ASSERT_TRUE(InitUTF8(buffer, 16));
  AddBinary(buffer, "abc", 0);
  // A negative length counts as nothing to add, just like zero.
  AddBinary(buffer, "abc", -1);
  AddString(buffer, nullptr);
  AddString(buffer, "");
  EXPECT_EQ(buffer.usedBytes, 0);
  EXPECT_EQ(buffer.capacityBytes, 16);
  EXPECT_EQ(Finish(buffer), nullptr) << "nothing collected gives nil";
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(Finish(buffer), nullptr) << "a closed buffer gives nil";
}

TEST_F(StringBuilding, FailedGrowthDiscardsEverything) {
  // The limit lets the first block of 100 bytes through but not the grown one, which asks for 4096
  // bytes beyond the need.
  ZKTPlatformSetMemoryLimit(2000);
  AsciiStringHandle buffer{};
  ASSERT_TRUE(InitUTF8(buffer, 100));
  AddString(buffer, "kept so far");
  std::string big(1000, 'x');
  AddBinary(buffer, big.data(), int32_t(big.size()));  // needs 5115 bytes: more than the stand-in gives
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(buffer.usedBytes, 0);
  EXPECT_EQ(buffer.capacityBytes, 0);
  // Once its block is lost the buffer stays closed: later appends do nothing and do not open a new
  // one, so a caller can test just the result of Finish.
  AddString(buffer, "ignored");
  EXPECT_EQ(buffer.usedBytes, 0);
  EXPECT_EQ(Finish(buffer), nullptr);
  // The limit belongs to the platform layer and not to the fixture, so it is put back here before
  // later tests run.
  ZKTPlatformSetMemoryLimit(0);
}

TEST_F(StringBuilding, InitWithoutABlockFails) {
  AsciiStringHandle buffer{};
  // A negative capacity is refused, and the buffer is left closed, so Finish may still be called
  // on it.
  EXPECT_FALSE(InitUTF8(buffer, -1));
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(buffer.capacityBytes, 0);
  EXPECT_EQ(Finish(buffer), nullptr);
}

TEST_F(StringBuilding, PlatformStringsBecomeUTF8HostStrings) {
  struct Case {
    const char *name;
    std::u16string text;
    std::string utf8;
    std::vector<size_t> blocks;  // the zero-filled blocks taken: six bytes a unit from 100 units on
  };
  // The euro sign is one UTF-16 unit and three UTF-8 bytes. 99 of them take no block, while 100
  // take one of 100 * 6 = 600 bytes, of which the text fills 300.
  const Case cases[] = {
      {"99 units in the local buffer", std::u16string(99, u'\u20AC'), [] {
         std::string s;
         for (int i = 0; i < 99; ++i) s += "\xE2\x82\xAC";
         return s;
       }(), {}},
      {"100 units in an allocated buffer", std::u16string(100, u'\u20AC'), [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
         return s;
       }(), {600}},
      {"a pair of surrogates", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b", {}},
      {"U+0000 ends the text", std::u16string(u"ab\0cd", 5), "ab", {}},
  };
  for (const Case &c : cases) {
    CFStringRef text = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar *>(c.text.data()),
                                                    CFIndex(c.text.size()));
    Value s;
    {
      // The recorder lives just for the conversion, so blocks taken while making the source string
      // are not counted.
      CallocRecorder taken;
      s = Value::adopt(host.ledger(), HandleKind::String, CFString2RBString(text));
      EXPECT_EQ(taken.sizes, c.blocks) << c.name;
    }
    // The source is released before the result is read, which shows that the host string has its
    // own bytes.
    CFRelease(text);
    EXPECT_EQ(s.bytes(), c.utf8) << c.name;
    EXPECT_EQ(s.encoding(), 0x08000100u) << c.name;
  }
  EXPECT_EQ(CFString2RBString(nullptr), nullptr);
  CFStringRef empty = CFStringCreateWithCharacters(nullptr, nullptr, 0);
  EXPECT_EQ(CFString2RBString(empty), nullptr);
  CFRelease(empty);
  // Two units are passed, U+0000 and x. The text ends at the first, so the result is nil, as for
  // an empty string.
  CFStringRef leading = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar *>(u"\0x"), 2);
  EXPECT_EQ(CFString2RBString(leading), nullptr) << "nothing before the U+0000";
  CFRelease(leading);
}
