/*
 * Exercises convertText, the host's conversion between text encodings, along with the two lookups
 * isConvertibleEncoding and encodingName. Most tests walk a table of byte strings with a source
 * and a target encoding and compare the result with expected bytes, or with no value when the text
 * cannot be converted exactly. The helpers utf16 and utf32 build wide input, and hex turns results
 * into readable text so that a mismatch shows its bytes. One test feeds the same conversions
 * through CoreFoundation strings and expects the same answers. The last tests cover state left
 * behind by failures, long text and concurrent use.
 */
#include "host/services/encodings.h"

#include "platform/cf_base.h"
#include "platform/cf_string.h"
#include "platform/test_controls.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zkthost {
namespace {

// UTF-16 and UTF-32 in machine byte order, built from code units so the expectations hold on
// either byte order.
std::string utf16(std::u16string_view units) {
  // The length is given in bytes, two to a unit, because the text is full of zero bytes that would
  // end a C string: on a little-endian machine u"A" becomes the two bytes 41 00.
  return std::string(reinterpret_cast<const char *>(units.data()), units.size() * 2);
}
std::string utf32(std::u32string_view units) {
  // Four bytes to a unit, so U"plain" gives 20 bytes.
  return std::string(reinterpret_cast<const char *>(units.data()), units.size() * 4);
}

// Gives bytes as spaced upper-case pairs, so "\xe9\x80" prints as "E9 80". Taking an optional lets
// a plain string and a convertText result go through the same comparison.
std::string hex(const std::optional<std::string> &bytes) {
  // A failed conversion must differ from an empty result, which prints as an empty string; the
  // lower-case word cannot be mistaken for hex pairs either.
  if (!bytes) return "nullopt";
  std::string out;
  // The unsigned type matters: as a negative char, E9 shifted right would index before the start
  // of the digits table.
  for (unsigned char c : *bytes) {
    static const char digits[] = "0123456789ABCDEF";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Encodings that can be both source and target. kEncodingNone is left out because it means the
// bytes are passed through, and the tests that need it add it themselves.
const std::vector<uint32_t> kConvertible = {
    kEncodingMacRoman, kEncodingUTF16,  kEncodingISOLatin1, kEncodingWindowsLatin1,
    kEncodingASCII,    kEncodingUTF8,   kEncodingUTF32,
};

// Having a name and being convertible are separate: 0x0000FFFF is named "none" yet cannot be
// converted, while unknown values have neither a name nor a conversion.
TEST(EncodingsTest, NamesAndConvertibility) {
  struct Case {
    uint32_t encoding;
    const char *name;
    bool convertible;
  };
  const std::vector<Case> cases = {
      {0x00000000, "MacRoman", true},      {0x00000100, "UTF-16", true},
      {0x00000201, "ISOLatin1", true},     {0x00000500, "WindowsLatin1", true},
      {0x00000600, "ASCII", true},         {0x08000100, "UTF-8", true},
      {0x0C000100, "UTF-32", true},        {0x0000FFFF, "none", false},
      {0x00000101, nullptr, false},        {0x10000100, nullptr, false},
      {0xFFFFFFFF, nullptr, false},        {0x00000A01, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(isConvertibleEncoding(c.encoding), c.convertible);
    const char *name = encodingName(c.encoding);
    // A null name in the table means the lookup must return null. The assertion before
    // EXPECT_STREQ stops the test there if a name that was expected is absent.
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
}

// One text in two forms. Both directions are checked from the same row, so the pair must map one
// to one with nothing lost.
struct RoundTrip {
  uint32_t encoding;
  std::string utf8;
  std::string encoded;
};

TEST(EncodingsTest, RoundTripsThroughUtf8) {
  // The ASCII row gives its length, 15, so that the final zero byte is part of the text: zero is
  // an ordinary character here and must not end the conversion early. The UTF-16 and UTF-32 rows
  // include U+1F600, which takes a surrogate pair in UTF-16 but a single unit in UTF-32.
  const std::vector<RoundTrip> cases = {
      {kEncodingMacRoman, "Caf\xc3\xa9 \xe2\x80\xa2\xe2\x82\xac\xef\xa3\xbf",
       "Caf\x8e \xa5\xdb\xf0"},
      // The soft hyphen is default-ignorable, but Latin-1 has it, so it must survive.
      {kEncodingISOLatin1, "Caf\xc3\xa9 \xc2\xb1\xc3\xbf\xc2\x80\xc2\xad", "Caf\xe9 \xb1\xff\x80\xad"},
      {kEncodingWindowsLatin1, "Caf\xc3\xa9 \xe2\x82\xac\xe2\x80\xb0\xc5\xb8",
       "Caf\xe9 \x80\x89\x9f"},
      {kEncodingASCII, std::string("Hello,\tworld!\x7f\0", 15), std::string("Hello,\tworld!\x7f\0", 15)},
      {kEncodingUTF16, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       utf16(u"A\u00e9\u4e2d\U0001F600")},
      {kEncodingUTF32, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       utf32(U"A\u00e9\u4e2d\U0001F600")},
  };
  for (const RoundTrip &c : cases) {
    SCOPED_TRACE(encodingName(c.encoding));
    EXPECT_EQ(hex(convertText(c.utf8, kEncodingUTF8, c.encoding)), hex(c.encoded));
    // The way back starts from the expected bytes, not from the result of the line before, so an
    // error in one direction cannot cancel out an error in the other.
    EXPECT_EQ(hex(convertText(c.encoded, c.encoding, kEncodingUTF8)), hex(c.utf8));
  }
}

// Neither side is UTF-8 here. For example Mac Roman 8E DB is e-acute and euro, which cp1252 writes
// as E9 80.
TEST(EncodingsTest, ConvertsBetweenNonUtf8Encodings) {
  struct Case {
    std::string bytes;
    uint32_t from;
    uint32_t to;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\x8e\xdb", kEncodingMacRoman, kEncodingWindowsLatin1, "\xe9\x80"},
      {"\xe9\x80", kEncodingWindowsLatin1, kEncodingMacRoman, "\x8e\xdb"},
      {"\xe9", kEncodingISOLatin1, kEncodingUTF16, utf16(u"\u00e9")},
      {utf16(u"x\U0001F600"), kEncodingUTF16, kEncodingUTF32, utf32(U"x\U0001F600")},
      {utf32(U"x\U0001F600"), kEncodingUTF32, kEncodingUTF16, utf16(u"x\U0001F600")},
      {"plain", kEncodingASCII, kEncodingUTF32, utf32(U"plain")},
  };
  // The trace shows the input bytes in hex, since many of these strings are not printable.
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(hex(convertText(c.bytes, c.from, c.to)), hex(c.expected));
  }
}

TEST(EncodingsTest, SingleCharacterMappings) {
  struct Case {
    std::string bytes;
    uint32_t from;
    uint32_t to;
    std::string expected;
  };
  // The byte 80 shows why the two Latin encodings must stay distinct: it is the euro sign in
  // cp1252 but the control U+0080 in ISO Latin-1. The surrogate pair D83D DE00 is spelled as hex
  // escapes because C++ does not accept surrogates as universal character names.
  const std::vector<Case> cases = {
      {"\xa5", kEncodingMacRoman, kEncodingUTF8, "\xe2\x80\xa2"},
      {"\xe2\x80\xa2", kEncodingUTF8, kEncodingMacRoman, "\xa5"},
      {"\x80", kEncodingWindowsLatin1, kEncodingUTF8, "\xe2\x82\xac"},
      {"\x80", kEncodingISOLatin1, kEncodingUTF8, "\xc2\x80"},
      // The bytes cp1252 leaves undefined come through as C1 controls.
      {"\x81\x9d", kEncodingWindowsLatin1, kEncodingUTF8, "\xc2\x81\xc2\x9d"},
      {"\xf0\x9f\x98\x80", kEncodingUTF8, kEncodingUTF32, utf32(U"\U0001F600")},
      {"\xf0\x9f\x98\x80", kEncodingUTF8, kEncodingUTF16, utf16(u"\xd83d\xde00")},
      {utf16(u"\xd83d\xde00"), kEncodingUTF16, kEncodingUTF8, "\xf0\x9f\x98\x80"},
      {utf32(U"\U0001F600"), kEncodingUTF32, kEncodingUTF8, "\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(hex(convertText(c.bytes, c.from, c.to)), hex(c.expected));
  }
}

TEST(EncodingsTest, Utf16IsReadInMachineByteOrder) {
  // The literals below are written byte by byte in little-endian order, so on a big-endian machine
  // they would stand for other characters.
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian bytes";
  EXPECT_EQ(convertText(std::string("\x41\x00\x42\x00", 4), kEncodingUTF16, kEncodingUTF8), "AB");
  // Four bytes 41 00 00 00 are a single UTF-32 unit; read as UTF-16 they would be "A" followed by
  // U+0000.
  EXPECT_EQ(convertText(std::string("\x41\x00\x00\x00", 4), kEncodingUTF32, kEncodingUTF8), "A");
  EXPECT_EQ(convertText("AB", kEncodingUTF8, kEncodingUTF16), std::string("\x41\x00\x42\x00", 4));
}

// Conversion is all or nothing: one bad or unmappable character makes the whole result nullopt,
// even after good text such as "abc", with no partial output and no substitute character.
TEST(EncodingsTest, UnconvertibleTextGivesNothing) {
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t from;
    uint32_t to;
  };
  // Literals such as "a\xff" "b" are split because a hex escape takes in every hex digit that
  // follows it, and b is one. The rows that give a length, 3 for UTF-16 and 5 for UTF-32, leave
  // one byte that does not fill a unit.
  const std::vector<Case> cases = {
      {"truncated UTF-8", "\xc3", kEncodingUTF8, kEncodingUTF16},
      {"truncated UTF-8 after text", "abc\xe2\x82", kEncodingUTF8, kEncodingUTF16},
      {"invalid UTF-8 byte", "a\xff" "b", kEncodingUTF8, kEncodingUTF32},
      {"overlong UTF-8", "\xc0\x80", kEncodingUTF8, kEncodingUTF16},
      {"UTF-8 encoded surrogate", "\xed\xa0\x80", kEncodingUTF8, kEncodingUTF16},
      {"UTF-8 beyond U+10FFFF", "\xf4\x90\x80\x80", kEncodingUTF8, kEncodingUTF32},
      {"unpaired lead surrogate", utf16(u"\xd800" "A"), kEncodingUTF16, kEncodingUTF8},
      {"lead surrogate at the end", utf16(u"A\xd800"), kEncodingUTF16, kEncodingUTF8},
      {"lone trail surrogate", utf16(u"\xdc00"), kEncodingUTF16, kEncodingUTF32},
      {"odd UTF-16 length", std::string("A\0B", 3), kEncodingUTF16, kEncodingUTF8},
      {"UTF-32 beyond U+10FFFF", utf32(U"\x110000"), kEncodingUTF32, kEncodingUTF8},
      {"UTF-32 surrogate", utf32(U"\xd800"), kEncodingUTF32, kEncodingUTF16},
      {"short UTF-32", std::string("A\0\0\0B", 5), kEncodingUTF32, kEncodingUTF8},
      {"byte above 7F as ASCII", "a\x80", kEncodingASCII, kEncodingUTF8},
      {"CJK to Mac Roman", "a\xe4\xb8\xad", kEncodingUTF8, kEncodingMacRoman},
      {"CJK to ASCII", "\xe4\xb8\xad", kEncodingUTF8, kEncodingASCII},
      {"CJK to Latin-1", "\xe4\xb8\xad", kEncodingUTF8, kEncodingISOLatin1},
      {"CJK to cp1252", "\xe4\xb8\xad", kEncodingUTF8, kEncodingWindowsLatin1},
      {"euro to Latin-1", "\xe2\x82\xac", kEncodingUTF8, kEncodingISOLatin1},
      {"e-acute to ASCII", "caf\xc3\xa9", kEncodingUTF8, kEncodingASCII},
      {"non-BMP to cp1252", utf16(u"\U0001F600"), kEncodingUTF16, kEncodingWindowsLatin1},
      {"Apple logo to cp1252", "\xf0", kEncodingMacRoman, kEncodingWindowsLatin1},
      // ICU's Mac Roman table has best-fit fallbacks (x to '*', superscript two to '2'); the
      // host must not get them.
      {"multiplication sign to Mac Roman", "\xc3\x97", kEncodingUTF8, kEncodingMacRoman},
      {"superscript two to Mac Roman", "\xc2\xb2", kEncodingUTF8, kEncodingMacRoman},
      // Unmappable default-ignorable characters, which ICU would drop rather than report.
      {"byte-order mark to Latin-1", "a\xef\xbb\xbf", kEncodingUTF8, kEncodingISOLatin1},
      {"zero-width space to ASCII", "a\xe2\x80\x8b" "b", kEncodingUTF8, kEncodingASCII},
      {"soft hyphen to Mac Roman", "\xc2\xad", kEncodingUTF8, kEncodingMacRoman},
      {"zero-width joiner to cp1252", utf16(u"\x200d"), kEncodingUTF16, kEncodingWindowsLatin1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(convertText(c.bytes, c.from, c.to)), "nullopt") << c.what;
  }
}

// The platform's strings convert with the same strict converters: text the host refuses, the
// platform refuses too, and what one converts the other converts to the same bytes.
TEST(EncodingsTest, ThePlatformsStringsConvertAsTheHostDoes) {
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t from, to;
    std::optional<std::string> expected;
  };
  // The targets here are single-byte encodings or UTF-8 and no text holds a zero byte, because the
  // platform's result is read back as a C string. A UTF-16 target would not fit this test.
  const std::vector<Case> cases = {
      {"zero-width space to Mac Roman", "a\xe2\x80\x8b" "b", kEncodingUTF8, kEncodingMacRoman, std::nullopt},
      {"byte-order mark to ASCII", "\xef\xbb\xbf" "a", kEncodingUTF8, kEncodingASCII, std::nullopt},
      {"soft hyphen to Mac Roman", "x\xc2\xad", kEncodingUTF8, kEncodingMacRoman, std::nullopt},
      {"zero-width joiner to cp1252", "\xe2\x80\x8d", kEncodingUTF8, kEncodingWindowsLatin1, std::nullopt},
      {"multiplication sign to Mac Roman", "\xc3\x97", kEncodingUTF8, kEncodingMacRoman, std::nullopt},
      {"byte above 7F as ASCII", "a\x80", kEncodingASCII, kEncodingUTF8, std::nullopt},
      {"e-acute to Mac Roman", "caf\xc3\xa9", kEncodingUTF8, kEncodingMacRoman, "caf\x8e"},
      {"euro to Mac Roman", "\xe2\x82\xac", kEncodingUTF8, kEncodingMacRoman, "\xdb"},
      {"Apple logo from Mac Roman", "\xf0", kEncodingMacRoman, kEncodingUTF8, "\xef\xa3\xbf"},
      {"cp1252 81 is U+0081", "\x81", kEncodingWindowsLatin1, kEncodingUTF8, "\xc2\x81"},
      {"Latin-1 to cp1252", "\xe9", kEncodingISOLatin1, kEncodingWindowsLatin1, "\xe9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(convertText(c.bytes, c.from, c.to)), hex(c.expected)) << "host";
    // Stays empty if the platform refuses either step, creating the string from the source bytes
    // or writing it out in the target encoding. Either refusal matches a host nullopt.
    std::optional<std::string> platform;
    if (CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(c.bytes.data()),
                                                CFIndex(c.bytes.size()), c.from, false)) {
      // Room for the longest expected text and its terminator. A row with longer output would make
      // CFStringGetCString fail and look like a refusal.
      char buffer[64];
      if (CFStringGetCString(s, buffer, sizeof buffer, c.to)) platform = std::string(buffer);
      // The Create function hands over a reference, which is given back here whether or not the
      // second step worked; the count of live objects at the end relies on it.
      CFRelease(s);
    }
    EXPECT_EQ(hex(platform), hex(c.expected)) << "platform";
  }
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
}

TEST(EncodingsTest, AFailureLeavesLaterConversionsUnaffected) {
  // A converter stopped mid-sequence must not carry the partial character into the next call.
  ASSERT_FALSE(convertText("abc\xe2\x82", kEncodingUTF8, kEncodingUTF16));
  // AC is the byte that would complete the E2 82 of the call before into a euro sign. On its own
  // it is invalid, so a value here would mean the partial character was kept.
  EXPECT_EQ(convertText("\xac", kEncodingUTF8, kEncodingUTF16), std::nullopt);
  EXPECT_EQ(convertText("ok", kEncodingUTF8, kEncodingUTF16), utf16(u"ok"));
  // The same check with a surrogate pair: D83D ends the failing call, and DE00 in the next one
  // would complete U+1F600 if the state survived.
  ASSERT_FALSE(convertText(utf16(u"A\xd83d"), kEncodingUTF16, kEncodingUTF8));
  EXPECT_EQ(convertText(utf16(u"\xde00"), kEncodingUTF16, kEncodingUTF8), std::nullopt);
  EXPECT_EQ(convertText(utf16(u"B"), kEncodingUTF16, kEncodingUTF8), "B");
}

// With equal encodings, or none on either side, nothing is decoded, so malformed bytes come back
// unchanged instead of being refused.
TEST(EncodingsTest, SameEncodingOrNoEncodingKeepsTheBytes) {
  const std::string invalidUtf8 = "a\xc3(\xff";
  const std::string oddUtf16("A\0B", 3);
  for (uint32_t e : kConvertible) {
    SCOPED_TRACE(encodingName(e));
    EXPECT_EQ(convertText(invalidUtf8, e, e), invalidUtf8);
    EXPECT_EQ(convertText(oddUtf16, e, e), oddUtf16);
    EXPECT_EQ(convertText(invalidUtf8, kEncodingNone, e), invalidUtf8);
    EXPECT_EQ(convertText(invalidUtf8, e, kEncodingNone), invalidUtf8);
    EXPECT_EQ(convertText(oddUtf16, kEncodingNone, e), oddUtf16);
  }
  EXPECT_EQ(convertText(invalidUtf8, kEncodingNone, kEncodingNone), invalidUtf8);
}

// An unknown encoding is refused ahead of the shortcuts that keep the bytes: equal encodings, none
// on the other side and empty input all still give nullopt.
TEST(EncodingsTest, UnknownEncodingGivesNothing) {
  const uint32_t unknown = 0x00000A01;
  for (uint32_t e : kConvertible) {
    EXPECT_EQ(convertText("abc", unknown, e), std::nullopt);
    EXPECT_EQ(convertText("abc", e, unknown), std::nullopt);
  }
  EXPECT_EQ(convertText("abc", unknown, unknown), std::nullopt);
  EXPECT_EQ(convertText("abc", unknown, kEncodingNone), std::nullopt);
  EXPECT_EQ(convertText("abc", kEncodingNone, unknown), std::nullopt);
  EXPECT_EQ(convertText("", unknown, kEncodingUTF8), std::nullopt);
}

// Empty text is a success, not a failure. The seven convertible encodings and none make 64 pairs,
// and in each the optional must hold an empty string.
TEST(EncodingsTest, EmptyInputGivesEmptyText) {
  std::vector<uint32_t> all = kConvertible;
  all.push_back(kEncodingNone);
  for (uint32_t from : all) {
    for (uint32_t to : all) {
      std::optional<std::string> out = convertText("", from, to);
      ASSERT_TRUE(out) << encodingName(from) << " -> " << encodingName(to);
      EXPECT_EQ(*out, "");
    }
  }
}

// The escapes in "\xef\xbb\xbf" "A" are kept apart from the letter, because A is a hex digit and
// would be read as part of the last escape.
TEST(EncodingsTest, ByteOrderMarks) {
  const std::string bomA_utf8 = "\xef\xbb\xbf" "A";
  // Output never gains a mark.
  EXPECT_EQ(hex(convertText("A", kEncodingUTF8, kEncodingUTF16)), hex(utf16(u"A")));
  EXPECT_EQ(hex(convertText("A", kEncodingUTF8, kEncodingUTF32)), hex(utf32(U"A")));
  EXPECT_EQ(hex(convertText("A", kEncodingMacRoman, kEncodingUTF16)), hex(utf16(u"A")));
  // A leading mark is an ordinary U+FEFF, in every direction.
  EXPECT_EQ(hex(convertText(bomA_utf8, kEncodingUTF8, kEncodingUTF16)), hex(utf16(u"\xfeff" "A")));
  EXPECT_EQ(hex(convertText(bomA_utf8, kEncodingUTF8, kEncodingUTF32)), hex(utf32(U"\xfeff" "A")));
  EXPECT_EQ(hex(convertText(utf16(u"\xfeff" "A"), kEncodingUTF16, kEncodingUTF8)), hex(bomA_utf8));
  EXPECT_EQ(hex(convertText(utf32(U"\xfeff" "A"), kEncodingUTF32, kEncodingUTF8)), hex(bomA_utf8));
  EXPECT_EQ(hex(convertText(utf16(u"\xfeff" "A"), kEncodingUTF16, kEncodingUTF32)),
            hex(utf32(U"\xfeff" "A")));
  // A mark in the other byte order does not switch the reading order: it is U+FFFE.
  EXPECT_EQ(hex(convertText(utf16(u"\xfffe" "A"), kEncodingUTF16, kEncodingUTF8)),
            hex("\xef\xbf\xbe" "A"));
  // Text after a mark is still read in machine order.
  EXPECT_EQ(hex(convertText(utf16(u"\xfeff\x4e2d"), kEncodingUTF16, kEncodingUTF8)),
            hex("\xef\xbb\xbf\xe4\xb8\xad"));
  // Mac Roman has no U+FEFF.
  EXPECT_EQ(convertText(bomA_utf8, kEncodingUTF8, kEncodingMacRoman), std::nullopt);
}

// The text is long enough that a conversion working through a fixed-size buffer has to continue
// across its edges. Mixing characters of one, two, three and four UTF-8 bytes makes those edges
// likely to fall inside a character.
TEST(EncodingsTest, LongTextRoundTrips) {
  std::string utf8;
  std::u32string expected;
  const char32_t samples[] = {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'};
  const char *encoded[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  // 25,000 of each sample give 250,000 bytes of UTF-8, 400,000 of UTF-32 and 250,000 of UTF-16.
  for (int i = 0; i < 100000; ++i) {
    utf8 += encoded[i % 4];
    expected += samples[i % 4];
  }
  std::optional<std::string> wide = convertText(utf8, kEncodingUTF8, kEncodingUTF32);
  ASSERT_TRUE(wide);
  // Compared as a truth value so that a failure does not print hundreds of thousands of bytes.
  EXPECT_TRUE(*wide == utf32(expected));
  std::optional<std::string> narrow = convertText(*wide, kEncodingUTF32, kEncodingUTF16);
  ASSERT_TRUE(narrow);
  std::optional<std::string> back = convertText(*narrow, kEncodingUTF16, kEncodingUTF8);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == utf8);
}

TEST(EncodingsTest, ThreadsConvertIndependently) {
  // Each thread alternates failing and succeeding conversions; a converter shared between
  // threads would mix their states.
  constexpr int kThreads = 4;
  // One counter for each thread, written by that thread alone and read after the joins, so no lock
  // is needed. The vector is sized up front and must not grow while threads hold a reference to
  // it.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (convertText("\xe2\x80\xa2\xc3\xa9", kEncodingUTF8, kEncodingMacRoman) != "\xa5\x8e")
          ++wrong[t];
        // The truncated sequence must give nothing; a value here counts as an error, and a partial
        // character left behind would spoil the conversion that follows.
        if (convertText("x\xe2\x82", kEncodingUTF8, kEncodingMacRoman)) ++wrong[t];
        if (convertText(utf16(u"\U0001F600"), kEncodingUTF16, kEncodingUTF8) != "\xf0\x9f\x98\x80")
          ++wrong[t];
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zkthost
