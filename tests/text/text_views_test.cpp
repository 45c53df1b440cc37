// Views of host strings on every reading route the host version selects, with services
// withheld or failing, and the ledger balanced throughout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plugin/host_services.h"
#include "platform/files.h"
#include "text/text_views.h"
#include "tests/support/host_fixture.h"

using zkthost::HandleKind;
using zkthost::Value;

namespace {

// Adds no reference: the Value still owns the string and has to outlive the use of the handle.
REALstring S(const Value &v) { return static_cast<REALstring>(v.handle()); }
std::string Bytes(const uint8_t *p, int32_t n) { return std::string(reinterpret_cast<const char *>(p), size_t(n)); }
// Writes each unit as four hex digits with spaces between, so "Gr" reads 0047 0072.
std::string Units(const uint16_t *p, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char buf[8];
    snprintf(buf, sizeof buf, "%s%04X", i ? " " : "", p[i]);
    out += buf;
  }
  return out;
}
// The units are laid down in the machine's own byte order, so the same call builds the right bytes
// on either kind of machine.
std::string Utf16(std::initializer_list<uint16_t> units) {
  std::string out;
  for (uint16_t u : units) out.append(reinterpret_cast<const char *>(&u), 2);
  return out;
}
// The text starts one byte into the record's storage. Comparing a view's pointer with this address
// shows that the view made no copy.
const unsigned char *StorageText(const Value &s) { return static_cast<zkthost::StringRecord *>(s.handle())->storage + 1; }

}  // namespace

// The three host versions that choose different routes.
class TextViewsByVersion : public HostTest, public ::testing::WithParamInterface<double> {
 protected:
  // The version has to be in place before the plug-in is loaded, because it decides which route
  // the views take.
  void SetUp() override {
    host.setVersion(GetParam());
    loadPlugin();
  }
};

// NaN needs a name of its own, as turning it into an int is undefined.
INSTANTIATE_TEST_SUITE_P(Versions, TextViewsByVersion, ::testing::Values(0.0, 2012.5, 2013.0, std::nan("")),
                         [](const auto &info) {
                           return std::isnan(info.param) ? std::string("NaN")
                                                         : std::string("v").append(std::to_string(int(info.param * 10)));
                         });

TEST_P(TextViewsByVersion, NilStringGivesEmptyFormsWithoutAnyHostCall) {
  controls.resetCounts();
  {
    // The views live in an inner block so that their destructors have run before the calls are
    // counted; an unlock made on the way out would show too.
    rbText text(nullptr);
    EXPECT_EQ(text.LengthUTF8(), 0);
    EXPECT_EQ(*text.GetUTF8(), 0);
    EXPECT_EQ(text.LengthMacRoman(), 0);
    // An empty form points at a shared empty buffer and not at null, so callers can read it
    // without a check.
    EXPECT_EQ(text.GetMacRoman(), EmptyBufferUInt8);
    EXPECT_EQ(text.LengthUTF16(), 0);
    EXPECT_EQ(text.GetUTF16(), EmptyBufferUInt16);
    rbData data(nullptr);
    EXPECT_EQ(data.bytes, nullptr);
    EXPECT_EQ(data.length, 0u);
    rbPString pascal(static_cast<REALstring>(nullptr));
    EXPECT_EQ(pascal.buffer, nullptr);
  }
  for (const char *service : {"PluginGetStringData", "REALConvertString", "REALLockString", "REALUnlockString",
                              "REALGetStringEncoding"})
    EXPECT_EQ(controls.calls(service), 0) << service;
}

TEST_P(TextViewsByVersion, UntaggedBytesReadAsMacRomanInEveryForm) {
  // Byte A5 is the bullet in Mac Roman, U+2022, which is E2 80 A2 in UTF-8. The tag 0x0000FFFF
  // marks the string as having no known encoding.
  Value bullet = str("\xA5", 0x0000FFFF);
  rbText text(S(bullet));
  EXPECT_EQ(hexBytes(Bytes(text.GetUTF8(), text.LengthUTF8())), "E2 80 A2");
  EXPECT_EQ(text.GetUTF8()[text.LengthUTF8()], 0) << "zero-terminated";
  EXPECT_EQ(hexBytes(Bytes(text.GetMacRoman(), text.LengthMacRoman())), "A5");
  EXPECT_EQ(Units(text.GetUTF16(), text.LengthUTF16()), "2022");

  Value empty = str("", 0x0000FFFF);
  rbText none(S(empty));
  EXPECT_EQ(none.LengthUTF8(), 0);
  EXPECT_EQ(none.LengthMacRoman(), 0);
  EXPECT_EQ(none.LengthUTF16(), 0);
}

TEST_P(TextViewsByVersion, FormsConvertAndAreMadeOncePerView) {
  Value s = str("Gr\xC3\xBC\xC3\x9F", 0x08000100);  // "Grüß"
  // Counting starts after the string is made, so only the view's own requests are in the sum. A
  // host version uses just one of the two services here, and adding both lets one check serve all
  // versions.
  controls.resetCounts();
  {
    rbText text(S(s));
    EXPECT_EQ(text.LengthUTF8(), 6);
    EXPECT_EQ(Bytes(text.GetUTF8(), 6), "Gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(Bytes(text.GetMacRoman(), text.LengthMacRoman()), "Gr\x9F\xA7");
    EXPECT_EQ(Units(text.GetUTF16(), text.LengthUTF16()), "0047 0072 00FC 00DF");
    // The Mac Roman form has four bytes, and the one after them is the terminating zero.
    EXPECT_EQ(text.GetMacRoman()[4], 0);
  }
  int requests = controls.calls("PluginGetStringData") + controls.calls("REALConvertString");
  EXPECT_EQ(requests, 3) << "one host request per form, however often it is read";
}

TEST_P(TextViewsByVersion, EachReaderTakesTheRouteOfItsThreshold) {
  double v = GetParam();
  // The two readers switch at different versions: at 2012.5 rbText already uses the data service
  // while rbData still locks the string. NaN fails both comparisons, so it takes the older routes,
  // as 0.0 does.
  bool textByData = v >= 2012.0, bytesByData = v >= 2013.0;
  Value s = str("abc", 0x08000100);
  controls.resetCounts();
  {
    rbText text(S(s));
    // In its own encoding the data route hands over the host's own bytes.
    if (textByData) {
      // Equal addresses prove that nothing was copied. On the older route only the contents are
      // compared.
      EXPECT_EQ(text.GetUTF8(), StorageText(s));
    } else {
      EXPECT_EQ(Bytes(text.GetUTF8(), 3), "abc");
    }
  }
  EXPECT_EQ(controls.calls("PluginGetStringData"), textByData ? 1 : 0);
  // The older route asks for a conversion even when the string is already in the wanted encoding.
  EXPECT_EQ(controls.calls("REALConvertString"), textByData ? 0 : 1);
  controls.resetCounts();
  {
    rbData data(S(s));
    EXPECT_EQ(Bytes(data.bytes, int32_t(data.length)), "abc");
    // No copy on either route: the view points into the host's own storage.
    EXPECT_EQ(data.bytes, StorageText(s));
  }
  EXPECT_EQ(controls.calls("PluginGetStringData"), bytesByData ? 1 : 0);
  EXPECT_EQ(controls.calls("REALLockString"), bytesByData ? 0 : 1);
}

// The string is tagged Mac Roman, so its UTF-8 form has to be requested. Asking for the length
// makes the form, and the pointer then comes from what the view has kept.
TEST_P(TextViewsByVersion, LengthThenPointerMakeOneRequest) {
  Value s = str("abc", 0x00000000);
  controls.resetCounts();
  rbText text(S(s));
  EXPECT_EQ(text.LengthUTF8(), 3);
  const uint8_t *p = text.GetUTF8();
  EXPECT_EQ(Bytes(p, 3), "abc");
  EXPECT_EQ(controls.calls("PluginGetStringData") + controls.calls("REALConvertString"), 1);
}

TEST_P(TextViewsByVersion, RefusedConversionsLeaveTheFormEmptyAndTheOthersWork) {
  Value s = str("\xE4\xB8\xAD", 0x08000100);  // a character Mac Roman cannot hold
  rbText text(S(s));
  // The refused form is asked for first, so the checks below show that its failure does not spoil
  // the forms made later.
  EXPECT_EQ(text.LengthMacRoman(), 0);
  EXPECT_EQ(text.GetMacRoman(), EmptyBufferUInt8);
  EXPECT_EQ(text.LengthUTF8(), 3);
  EXPECT_EQ(Units(text.GetUTF16(), text.LengthUTF16()), "4E2D");
}

TEST_P(TextViewsByVersion, DestroyingAViewMakesItEmptyAndReleasesEverything) {
  Value s = str("abc", 0x00000000);
  // The view's destructor still runs at the end of the test, after the explicit Destroy, so a
  // second release would upset the ledger that TearDown checks.
  rbText view(S(s));
  rbText *text = &view;
  text->GetUTF8();
  text->GetMacRoman();
  text->GetUTF16();
  text->Destroy();
  EXPECT_EQ(static_cast<zkthost::StringRecord *>(s.handle())->refs, 1u) << "only the test's own reference is left";
  // The one entry left is the string s itself, which the test still holds.
  EXPECT_EQ(host.leaks().size(), 1u) << host.ledgerReport();
  // After Destroy a view acts like one made from nil: even the UTF-8 form it had before is empty,
  // and the host is not asked again.
  controls.resetCounts();
  EXPECT_EQ(text->LengthUTF16(), 0);
  EXPECT_EQ(text->GetUTF16(), EmptyBufferUInt16);
  EXPECT_EQ(text->LengthUTF8(), 0);
  EXPECT_EQ(controls.calls("PluginGetStringData") + controls.calls("REALConvertString"), 0);
}

// One FEFF at the start is dropped, and then one FFFE if that now comes first. So FEFF FFFE 0041
// loses both marks, FEFF FEFF 0041 keeps its second FEFF, and a mark after other text stays.
TEST_P(TextViewsByVersion, ByteOrderMarksAreDroppedByTheRule) {
  struct Case {
    std::string units;
    const char *expected;
  };
  const Case cases[] = {
      {Utf16({0xFEFF, 0xFFFE, 0x0041}), "0041"},
      {Utf16({0xFFFE, 0x0041}), "0041"},
      {Utf16({0xFEFF}), ""},
      {Utf16({0x0041, 0xFEFF}), "0041 FEFF"},
      {Utf16({0xFEFF, 0xFEFF, 0x0041}), "FEFF 0041"},
  };
  for (const Case &c : cases) {
    // UTF-16 with a swapped mark does not convert, so the units are given untouched in their own
    // encoding: each route then hands them over as they are.
    Value s = str(c.units, 0x00000100);
    rbText text(S(s));
    EXPECT_EQ(Units(text.GetUTF16(), text.LengthUTF16()), c.expected) << hexBytes(c.units);
  }
}

// Byte 0 holds the length, so 255 is the most it can say; 300 bytes are cut to the first 255. The
// terminating zero sits after the text and is not part of the length.
TEST_P(TextViewsByVersion, PascalStringsKeepAtMost255Bytes) {
  struct Case {
    size_t size;
    int32_t length;
  };
  for (Case c : {Case{300, 255}, Case{255, 255}, Case{0, 0}, Case{3, 3}}) {
    std::string bytes(c.size, 'x');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
    Value s = str(bytes, 0x0000FFFF);
    rbPString pascal(S(s));
    // An empty string still gets a buffer, with length 0, while a nil one gets none.
    ASSERT_NE(pascal.buffer, nullptr) << c.size;
    EXPECT_EQ(pascal.length, c.length);
    EXPECT_EQ(pascal.buffer[0], c.length);
    EXPECT_EQ(Bytes(pascal.buffer + 1, pascal.length), bytes.substr(0, size_t(c.length)));
    EXPECT_EQ(pascal.buffer[1 + c.length], 0) << "zero-terminated after the text";
  }
  rbPString fromC("Monaco");
  EXPECT_EQ(fromC.length, 6);
  EXPECT_EQ(Bytes(fromC.buffer, 7), "\x06Monaco");
  rbPString nilC(static_cast<const char *>(nullptr));
  EXPECT_EQ(nilC.buffer, nullptr);
  EXPECT_EQ(nilC.length, 0);
}

TEST_P(TextViewsByVersion, NameRecordsTakeAtMost255Units) {
  HFSUniStr255 record;
  // A stale length is set before each call, so a fill that forgot to write it would be noticed.
  record.length = 99;
  std::string units;
  // Each unit differs from the one before, so the last one kept, number 255, must be 0x100 + 254 =
  // 0x1FE.
  for (int i = 0; i < 300; ++i) units += Utf16({uint16_t(0x100 + i)});
  Value s = str(units, 0x00000100);
  EXPECT_TRUE(FillHFSUniStr255(S(s), record));
  EXPECT_EQ(record.length, 255);
  EXPECT_EQ(record.unicode[254], 0x100 + 254);

  Value empty = str("", 0x08000100);
  record.length = 7;
  // An empty string counts as failure, just like nil, and both reset the length to 0. A record in
  // that state reads back as nil.
  EXPECT_FALSE(FillHFSUniStr255(S(empty), record));
  EXPECT_EQ(record.length, 0);
  record.length = 7;
  EXPECT_FALSE(FillHFSUniStr255(nullptr, record));
  EXPECT_EQ(record.length, 0);
  EXPECT_EQ(GetHFSUniStr255(record), nullptr);

  Value name = str("Gr\xC3\xBC\xC3\x9F.txt", 0x08000100);
  ASSERT_TRUE(FillHFSUniStr255(S(name), record));
  // The way back gives a new string tagged UTF-8, which the Value takes over and releases.
  Value back = Value::adopt(host.ledger(), HandleKind::String, GetHFSUniStr255(record));
  EXPECT_EQ(back.bytes(), "Gr\xC3\xBC\xC3\x9F.txt");
  EXPECT_EQ(back.encoding(), 0x08000100u);
}

// --- Services withheld or failing.

class TextViewsDegraded : public HostTest {};

TEST_F(TextViewsDegraded, WithoutConversionTheOlderRouteGivesEmptyForms) {
  host.setVersion(std::nullopt);
  // Services are withheld before the plug-in is loaded, so that it never gets to see them.
  controls.withhold("REALConvertString");
  loadPlugin();
  Value s = str("abc", 0x08000100);
  rbText text(S(s));
  // The string is UTF-8 already, but this route reads every form through the conversion service
  // and so has nothing to give without it.
  EXPECT_EQ(text.LengthUTF8(), 0);
  EXPECT_EQ(text.LengthUTF16(), 0);
  rbData data(S(s));
  EXPECT_EQ(Bytes(data.bytes, int32_t(data.length)), "abc") << "the record route needs no conversion";
}

TEST_F(TextViewsDegraded, DataRouteFailuresLeaveFormsEmpty) {
  host.setVersion(2013.0);
  loadPlugin();
  Value s = str("abc", 0x08000100);
  // The count of -1 keeps conversions failing for the rest of the test. It is set after the string
  // is made and before the view asks for a form.
  controls.fail(zkthost::Failure::Conversion, 0, -1);
  rbText text(S(s));
  EXPECT_EQ(text.LengthMacRoman(), 0);
  EXPECT_EQ(text.LengthUTF16(), 0);
  EXPECT_EQ(text.LengthUTF8(), 3) << "its own encoding needs no conversion";
}

TEST_F(TextViewsDegraded, OlderHostsWithoutTheDataServiceReadThroughTheFallback) {
  // This version would choose the data service for both readers; with it gone, each has to fall
  // back to its older route in spite of the version.
  host.setVersion(2013.0);
  controls.withhold("PluginGetStringData");
  controls.withhold("PluginDisposeStringData");
  loadPlugin();
  Value s = str("\xC3\xA9", 0x08000100);
  rbText text(S(s));
  // The character is U+00E9, two bytes in UTF-8 and the single byte 8E in Mac Roman, so the
  // fallback really converts, while rbData below gives the bytes as stored.
  EXPECT_EQ(hexBytes(Bytes(text.GetMacRoman(), text.LengthMacRoman())), "8E");
  rbData data(S(s));
  EXPECT_EQ(hexBytes(Bytes(data.bytes, int32_t(data.length))), "C3 A9");
}
