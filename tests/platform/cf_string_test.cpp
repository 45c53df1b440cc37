/*
 * Tests CFString: decoding bytes into UTF-16, encoding back into caller buffers, reference counts,
 * constant strings and normalization. Text goes in through Str, FromUnits or a create call, and
 * comes out through Units or CFStringGetCString, so both directions are compared with literal
 * values. Owned holds the references the tests do not release by hand. The live object count is
 * shared by the process, so tests that compare it rely on starting from zero. Misuse that ends the
 * process is checked with death tests, which run the statement in a child process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf_string.h"
#include "platform_test_support.h"

namespace {

using zkt::test::Owned;
using zkt::test::Str;
using zkt::test::Units;
using CFStringTest = zkt::test::PlatformTest;

// Builds a string straight from UTF-16 units, which allows text that valid UTF-8 cannot carry,
// such as an unpaired surrogate. The length is passed explicitly, so zero units inside are kept.
Owned<CFStringRef> FromUnits(const std::u16string &units) {
  return Owned<CFStringRef>(CFStringCreateWithCharacters(
      kCFAllocatorDefault, reinterpret_cast<const UniChar *>(units.data()),
      static_cast<CFIndex>(units.size())));
}

// Length is neither bytes nor characters: U+1F600 takes 4 bytes of UTF-8 but 2 units, a surrogate
// pair, so the same emoji between a and b gives 1 + 2 + 1 = 4.
TEST_F(CFStringTest, LengthCountsUtf16Units) {
  struct Case {
    const char *utf8;
    CFIndex length;
  };
  // The last literal is split before its b because b is a hex digit and would otherwise be read as
  // part of the escape.
  for (const Case &c : {Case{"", 0}, Case{"abc", 3}, Case{"\xC3\xA9", 1}, Case{"\xE2\x82\xAC", 1},
                        Case{"\xF0\x9F\x98\x80", 2}, Case{"a\xF0\x9F\x98\x80" "b", 4}}) {
    SCOPED_TRACE(c.utf8);
    Owned<CFStringRef> s = Str(c.utf8);
    ASSERT_TRUE(s);
    EXPECT_EQ(CFStringGetLength(s.get()), c.length);
  }
  Owned<CFStringRef> emoji = Str("\xF0\x9F\x98\x80");
  EXPECT_EQ(Units(emoji.get()), std::u16string(u"\xD83D\xDE00"));
}

// Input bytes with the decoding expected of them. The bytes are a std::string so that a case can
// hold zero bytes, provided it passes the length. An empty expected string is a success and
// differs from nullopt, which means no string is created.
struct DecodeCase {
  const char *name;
  std::string bytes;
  CFStringEncoding encoding;
  bool external;
  std::optional<std::u16string> expected;  // nullopt: no string
};

// Prints the case name in failure messages; it must stay in the namespace of DecodeCase to be
// found.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class Decoding : public zkt::test::PlatformTest,
                 public ::testing::WithParamInterface<DecodeCase> {};

// The byte count comes from the std::string, not from a terminator, so a zero byte is decoded like
// any other.
TEST_P(Decoding, CreateWithBytes) {
  const DecodeCase &c = GetParam();
  Owned<CFStringRef> s(CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(c.bytes.data()),
      static_cast<CFIndex>(c.bytes.size()), c.encoding, c.external));
  if (!c.expected) {
    // The streamed text is evaluated only when the check fails, which is when there is a string to
    // show.
    EXPECT_FALSE(s) << "converted: " << zkt::test::Utf8(s.get());
    return;
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(Units(s.get()), *c.expected);
}

// Copies the units as they lie in memory, two bytes each, so the bytes follow the byte order of
// the machine running the test. Four units give 8 bytes; on a little-endian machine h becomes 68
// 00.
std::string MachineOrder(const std::u16string &units) {
  return std::string(reinterpret_cast<const char *>(units.data()), units.size() * 2);
}

// Malformed input fails as a whole instead of giving a partial or patched string: a cut sequence,
// an overlong form (C0 AF would be a slash), an encoded surrogate, an odd UTF-16 byte count. The
// external flag governs the byte order mark. With it, the mark is used and dropped: FE FF 00 68
// and FF FE 68 00 both give h, and unmarked 00 68 is read as big-endian. Without it, a UTF-8 mark
// stays as U+FEFF and UTF-16 is taken in machine order.
INSTANTIATE_TEST_SUITE_P(
    Encodings, Decoding,
    ::testing::Values(
        DecodeCase{"Utf8", "caf\xC3\xA9", kCFStringEncodingUTF8, false, u"caf\u00E9"},
        DecodeCase{"Utf8FourBytes", "\xF0\x9F\x98\x80", kCFStringEncodingUTF8, false,
                   u"\xD83D\xDE00"},
        DecodeCase{"Utf8EmbeddedZero", std::string("a\0b", 3), kCFStringEncodingUTF8, false,
                   std::u16string(u"a\0b", 3)},
        DecodeCase{"Utf8Truncated", "ab\xC3", kCFStringEncodingUTF8, false, std::nullopt},
        DecodeCase{"Utf8BadByte", "\xFF", kCFStringEncodingUTF8, false, std::nullopt},
        DecodeCase{"Utf8Overlong", "\xC0\xAF", kCFStringEncodingUTF8, false, std::nullopt},
        DecodeCase{"Utf8Surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8, false, std::nullopt},
        DecodeCase{"Utf8BomKeptInternally", "\xEF\xBB\xBFx", kCFStringEncodingUTF8, false,
                   u"\uFEFFx"},
        DecodeCase{"Utf8BomDroppedExternally", "\xEF\xBB\xBFx", kCFStringEncodingUTF8, true, u"x"},
        DecodeCase{"MacRoman", "\x8E\xDB\xA5\xF0", kCFStringEncodingMacRoman, false,
                   u"\u00E9\u20AC\u2022\uF8FF"},
        DecodeCase{"Ascii", "Hi!", kCFStringEncodingASCII, false, u"Hi!"},
        DecodeCase{"AsciiHighByte", "\x80", kCFStringEncodingASCII, false, std::nullopt},
        DecodeCase{"IsoLatin1", "\xE9\x80", kCFStringEncodingISOLatin1, false, u"\u00E9\u0080"},
        DecodeCase{"WindowsLatin1", "\x80\x9F\xE9", kCFStringEncodingWindowsLatin1, false,
                   u"\u20AC\u0178\u00E9"},
        DecodeCase{"Utf16MachineOrder", MachineOrder(u"h\u00E9\xD83D\xDE00"),
                   kCFStringEncodingUnicode, false, u"h\u00E9\xD83D\xDE00"},
        DecodeCase{"Utf16OddByteCount", std::string("a\0b", 3), kCFStringEncodingUnicode, false,
                   std::nullopt},
        DecodeCase{"Utf16ExternalBigEndianMark", std::string("\xFE\xFF\0h", 4),
                   kCFStringEncodingUnicode, true, u"h"},
        DecodeCase{"Utf16ExternalLittleEndianMark", std::string("\xFF\xFEh\0", 4),
                   kCFStringEncodingUnicode, true, u"h"},
        DecodeCase{"Utf16ExternalWithoutMarkIsBigEndian", std::string("\0h", 2),
                   kCFStringEncodingUnicode, true, u"h"},
        DecodeCase{"Utf16BE", std::string("\0h\x20\xAC", 4), kCFStringEncodingUTF16BE, false,
                   u"h\u20AC"},
        DecodeCase{"Utf16LE", std::string("h\0\xAC\x20", 4), kCFStringEncodingUTF16LE, false,
                   u"h\u20AC"},
        DecodeCase{"Empty", "", kCFStringEncodingUTF8, false, u""},
        DecodeCase{"UnsupportedEncoding", "abc", 0x7777, false, std::nullopt}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

// Byte 8E is é in Mac Roman but a stray continuation byte in UTF-8, so the same C string converts
// under one encoding and gives null under the other. A null C string gives null too.
TEST_F(CFStringTest, CreateWithCString) {
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8),
            nullptr);
  Owned<CFStringRef> roman(
      CFStringCreateWithCString(kCFAllocatorDefault, "caf\x8E", kCFStringEncodingMacRoman));
  ASSERT_TRUE(roman);
  EXPECT_EQ(Units(roman.get()), u"caf\u00E9");
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "caf\x8E", kCFStringEncodingUTF8),
            nullptr);
}

// A null pointer is accepted only with a length of zero, where it makes an empty string. A
// negative length is refused even when the text is valid.
TEST_F(CFStringTest, CreateWithCharactersRejectsBadArguments) {
  const UniChar text[] = {'h', 'i'};
  EXPECT_EQ(CFStringCreateWithCharacters(kCFAllocatorDefault, text, -1), nullptr);
  EXPECT_EQ(CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 2), nullptr);
  Owned<CFStringRef> empty(CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(CFStringGetLength(empty.get()), 0);
}

// Every byte of the single-byte encodings survives a trip through CFString, except
// those the encoding leaves undefined.
TEST_F(CFStringTest, SingleByteEncodingsRoundTrip) {
  struct Case {
    CFStringEncoding encoding;
    int definedUpTo;  // bytes above fail to decode
  };
  // Only ASCII leaves bytes undefined here: 127 still decodes, 128 and up give no string.
  for (const Case &c : {Case{kCFStringEncodingMacRoman, 255}, Case{kCFStringEncodingISOLatin1, 255},
                        Case{kCFStringEncodingWindowsLatin1, 255}, Case{kCFStringEncodingASCII, 127}}) {
    for (int byte = 1; byte <= 255; ++byte) {
      SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " byte " << byte);
      const UInt8 in = static_cast<UInt8>(byte);
      Owned<CFStringRef> s(CFStringCreateWithBytes(kCFAllocatorDefault, &in, 1, c.encoding, false));
      if (byte > c.definedUpTo) {
        EXPECT_FALSE(s);
        continue;
      }
      ASSERT_TRUE(s);
      ASSERT_EQ(CFStringGetLength(s.get()), 1);
      // The second byte starts as 55 hex so that the check for zero below proves the terminator
      // was written, not just left over.
      char out[2] = {0, 0x55};
      // A size of 2 is the exact fit, one encoded byte and the terminator.
      ASSERT_TRUE(CFStringGetCString(s.get(), out, 2, c.encoding));
      EXPECT_EQ(static_cast<UInt8>(out[0]), in);
      EXPECT_EQ(out[1], 0);
    }
  }
}

// The size is what the call is told, not what the test's buffer really holds. The cases that fit
// are exact fits, which the length check in the loop depends on.
struct FitCase {
  const char *utf8;
  CFStringEncoding encoding;
  CFIndex bufferSize;
  bool fits;
};

// The room needed is the encoded length plus one, and it depends on the target encoding: 7 for the
// UTF-8 form and 6 for Mac Roman. One byte less makes the call fail.
TEST_F(CFStringTest, GetCStringNeedsRoomForTheTerminator) {
  // "héllo" is 6 bytes of UTF-8 and 5 of Mac Roman.
  for (const FitCase &c : {FitCase{"h\xC3\xA9llo", kCFStringEncodingUTF8, 7, true},
                           FitCase{"h\xC3\xA9llo", kCFStringEncodingUTF8, 6, false},
                           FitCase{"h\xC3\xA9llo", kCFStringEncodingMacRoman, 6, true},
                           FitCase{"h\xC3\xA9llo", kCFStringEncodingMacRoman, 5, false},
                           FitCase{"", kCFStringEncodingUTF8, 1, true},
                           FitCase{"", kCFStringEncodingUTF8, 0, false},
                           FitCase{"\xF0\x9F\x98\x80", kCFStringEncodingUTF8, 5, true},
                           FitCase{"\xF0\x9F\x98\x80", kCFStringEncodingUTF8, 4, false}}) {
    SCOPED_TRACE(testing::Message() << c.utf8 << " in " << c.bufferSize << " bytes, encoding "
                                    << c.encoding);
    Owned<CFStringRef> s = Str(c.utf8);
    // Sixteen bytes exceed the largest size passed, 7, so the byte just past the stated size can
    // be read to see whether it is still X.
    std::string buffer(16, 'X');
    EXPECT_EQ(CFStringGetCString(s.get(), buffer.data(), c.bufferSize, c.encoding) != 0, c.fits);
    // With a size of 0 not even a terminator may be written, so the contents are not examined
    // here; the check after this block then requires the first byte to be unchanged.
    if (c.bufferSize > 0) {
      if (c.fits)
        EXPECT_EQ(std::strlen(buffer.c_str()), static_cast<size_t>(c.bufferSize - 1));
      else
        EXPECT_EQ(buffer[0], '\0') << "a failed conversion leaves an empty string";
    }
    EXPECT_EQ(buffer[static_cast<size_t>(c.bufferSize)], 'X') << "wrote past the buffer";
  }
}

// The 32-byte buffer has ample room for these texts, so a failure comes from the encoding and not
// from the size. One character that cannot be converted fails the whole call; none is replaced by
// a substitute.
TEST_F(CFStringTest, GetCStringFailsOnCharactersTheEncodingLacks) {
  struct Case {
    std::u16string units;
    CFStringEncoding encoding;
  };
  for (const Case &c : {Case{u"caf\u00E9", kCFStringEncodingASCII},
                        Case{u"\u20AC", kCFStringEncodingISOLatin1},
                        Case{u"\xD83D\xDE00", kCFStringEncodingMacRoman},
                        Case{u"a\xD800" "b", kCFStringEncodingUTF8},  // unpaired surrogate
                        // Unmappable default-ignorable characters are refused, not dropped.
                        Case{u"a\u200Bb", kCFStringEncodingMacRoman},
                        Case{u"\uFEFFa", kCFStringEncodingASCII},
                        Case{u"x\u00ADy", kCFStringEncodingMacRoman},
                        Case{u"abc", kCFStringEncodingUnicode}}) {     // not a byte encoding
    Owned<CFStringRef> s = FromUnits(c.units);
    char buffer[32];
    EXPECT_FALSE(CFStringGetCString(s.get(), buffer, sizeof buffer, c.encoding))
        << "encoding " << c.encoding;
  }
}

// The five units become five bytes and a terminator, 6 in all. C string functions see only ab, so
// code that needs the rest must know the length from elsewhere.
TEST_F(CFStringTest, ZeroCharacterInsideIsWrittenAsAZeroByte) {
  Owned<CFStringRef> s = FromUnits(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(CFStringGetLength(s.get()), 5);
  char buffer[8];
  // Filling with X makes the zeros compared below ones that the call wrote.
  std::memset(buffer, 'X', sizeof buffer);
  ASSERT_TRUE(CFStringGetCString(s.get(), buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(std::string(buffer, 6), std::string("ab\0cd\0", 6));
  // The whole text with its terminator must fit, not only what strlen sees.
  EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 5, kCFStringEncodingUTF8));
}

// The string holds four units: a, D83D, DE00, z. The range (1, 2) takes the surrogate pair,
// counted in units from zero.
TEST_F(CFStringTest, GetCharactersCopiesTheRange) {
  Owned<CFStringRef> s = Str("a\xF0\x9F\x98\x80z");
  UniChar out[4] = {0, 0, 0, 0};
  CFStringGetCharacters(s.get(), CFRangeMake(1, 2), out);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  // Exactly two units are copied: the z is left out, and this slot keeps the zero it started with.
  EXPECT_EQ(out[2], 0);
  CFStringGetCharacters(s.get(), CFRangeMake(4, 0), out);  // empty range at the end
}

// The start must lie within 0 to the length, and start plus count must not pass it. (2, 2) would
// end at 4, (-1, 1) starts below zero, and (4, 0) starts beyond 3 and is refused although it is
// empty.
TEST(CFStringDeathTest, GetCharactersOutsideTheStringEndsTheProcess) {
  Owned<CFStringRef> s = Str("abc");
  UniChar out[8];
  for (CFRange range : {CFRangeMake(2, 2), CFRangeMake(-1, 1), CFRangeMake(4, 0)}) {
    EXPECT_DEATH(CFStringGetCharacters(s.get(), range, out), "outside a string of length 3");
  }
}

// Uses a raw reference because the test balances the counts itself. Creation gives the caller one
// reference and CFRetain adds another, so two releases are due. The live count follows objects,
// not references: it stays at 1 while the retain count goes from 1 to 2 and back, and drops to 0
// with the last release.
TEST_F(CFStringTest, RetainAndReleaseCountReferences) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingASCII);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 1u);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 1u);
  CFRelease(s);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
}

// Three separate objects count as three, and releasing each one's only reference brings the count
// back to zero.
TEST_F(CFStringTest, LiveObjectCountReturnsToZero) {
  std::vector<CFStringRef> strings;
  for (const char *text : {"one", "two", "three"})
    strings.push_back(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 3u);
  for (CFStringRef s : strings) CFRelease(s);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
}

// Equal literals give the same object, so comparing pointers is enough here, while a difference in
// case gives another object. Constants have a fixed retain count that retain and release leave
// alone.
TEST_F(CFStringTest, ConstantStringsAreInternedAndImmortal) {
  CFStringRef hello = CFSTR("hello");
  EXPECT_EQ(hello, CFSTR("hello"));
  EXPECT_NE(hello, CFSTR("Hello"));
  EXPECT_EQ(CFGetTypeID(hello), CFStringGetTypeID());
  EXPECT_EQ(Units(hello), u"hello");
  EXPECT_EQ(Units(CFSTR("\xE2\x82\xAC")), u"\u20AC");  // UTF-8 literal
  // Byte 8E alone is not valid UTF-8, so the literal is read by the second rule and 8E becomes é.
  // A literal that is valid UTF-8, like the euro sign above, never gets that far.
  EXPECT_EQ(Units(CFSTR("caf\x8E")), u"caf\u00E9");    // not UTF-8: read as Mac Roman
  EXPECT_EQ(CFStringGetLength(CFSTR("")), 0);

  // Several constants exist by now, yet none counts as live, so using CFSTR does not upset tests
  // that expect the count to return to zero.
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
  EXPECT_EQ(CFGetRetainCount(hello), ZKT_CF_CONSTANT_RETAIN_COUNT);
  // Three releases with no retain before them would free an ordinary string at the first one. The
  // text and count checked below show that the constant survives.
  for (int i = 0; i < 3; ++i) CFRelease(hello);
  CFRetain(hello);
  EXPECT_EQ(Units(CFSTR("hello")), u"hello");
  EXPECT_EQ(CFGetRetainCount(hello), ZKT_CF_CONSTANT_RETAIN_COUNT);
}

// Each message starts with the name of the call that was misused, which tells a caller where to
// look.
TEST(CFStringDeathTest, NullOrWrongObjectsEndTheProcess) {
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease: NULL object");
  EXPECT_DEATH(CFRetain(nullptr), "CFRetain: NULL object");
  EXPECT_DEATH(CFStringGetLength(nullptr), "CFStringGetLength: NULL object");
  // A real object of another type, so the cast below gets past the null check and reaches the type
  // check.
  Owned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/"),
                                                    kCFURLPOSIXPathStyle, true));
  ASSERT_TRUE(url);
  EXPECT_DEATH(CFStringGetLength(reinterpret_cast<CFStringRef>(url.get())),
               "CFStringGetLength: object of type");
}

// Normalizes in place and compares the units. D splits characters and C joins them; the K forms
// also replace compatibility characters, so the fi ligature stays under D but becomes two letters
// under KD. Marks are put in canonical order, the dot below before the dot above, whichever came
// first in the input.
TEST_F(CFStringTest, MutableCopiesNormalizeThroughIcu) {
  struct Case {
    std::u16string text;
    CFStringNormalizationForm form;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"\u00C4rger", kCFStringNormalizationFormD, u"A\u0308rger"},
      {u"A\u0308rger", kCFStringNormalizationFormC, u"\u00C4rger"},
      {u"\u1E69", kCFStringNormalizationFormD, u"s\u0323\u0307"},  // marks in canonical order
      {u"s\u0307\u0323", kCFStringNormalizationFormC, u"\u1E69"},
      {u"\uAC00", kCFStringNormalizationFormD, u"\u1100\u1161"},     // Hangul syllable
      {u"\uFB01", kCFStringNormalizationFormD, u"\uFB01"},           // compatibility kept
      {u"\uFB01", kCFStringNormalizationFormKD, u"fi"},
      {u"\u2460", kCFStringNormalizationFormKC, u"1"},
      {u"plain", kCFStringNormalizationFormD, u"plain"},
      {u"", kCFStringNormalizationFormD, u""},
      {u"a\xD800" "b", kCFStringNormalizationFormD, u"a\xD800" "b"},  // unpaired surrogate kept
  };
  for (const Case &c : cases) {
    Owned<CFStringRef> original = FromUnits(c.text);
    // A limit of 0 means no limit. The copy must be able to grow: Ärger goes from 5 units to 6
    // under form D.
    Owned<CFStringRef> copy(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, original.get()));
    ASSERT_TRUE(copy);
    // The cast is valid only because the string came from CFStringCreateMutableCopy. Owned holds
    // it as a CFStringRef, so the mutable type has to be restored here.
    CFStringNormalize(const_cast<CFMutableStringRef>(copy.get()), c.form);
    EXPECT_EQ(Units(copy.get()), c.expected);
    EXPECT_EQ(CFStringGetLength(copy.get()), static_cast<CFIndex>(c.expected.size()));
    EXPECT_EQ(Units(original.get()), c.text);  // the original is untouched
  }
}

// The limit is in units, and a text of exactly that length fits. A longer text gives null instead
// of a shortened copy, and so does a negative limit.
TEST_F(CFStringTest, MutableCopyHonoursItsLimit) {
  Owned<CFStringRef> text = Str("four");
  Owned<CFStringRef> fits(CFStringCreateMutableCopy(kCFAllocatorDefault, 4, text.get()));
  EXPECT_TRUE(fits);
  EXPECT_EQ(CFStringCreateMutableCopy(kCFAllocatorDefault, 3, text.get()), nullptr);
  EXPECT_EQ(CFStringCreateMutableCopy(kCFAllocatorDefault, -1, text.get()), nullptr);
}

// The cast compiles for any string, so mutability is checked at run time. The string is created
// inside the death statement and so exists only in the child process.
TEST_F(CFStringTest, NormalizingAnImmutableStringEndsTheProcess) {
  EXPECT_DEATH(
      {
        Owned<CFStringRef> text = Str("x");
        CFStringNormalize(const_cast<CFMutableStringRef>(text.get()), kCFStringNormalizationFormD);
      },
      "CFStringNormalize: the string is not mutable");
}

}  // namespace
