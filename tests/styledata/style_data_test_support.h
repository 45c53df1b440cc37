// What the style-data tests share: a run read back through its 21 properties as script code reads
// them, the runs of a list read through Style, and builders of Mac run tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/host_fixture.h"

// Every property of a StyleDataZKT. Strings are their bytes, nullopt for nil.
struct RunFields {
  // The defaults equal what a newly created run reads back, so a test starts from RunFields{} and
  // fills in just the fields it expects to change; the comparison then also catches a stray write
  // to the others.
  bool FontAvailable = false, ColorAvailable = false, Bold = false, Italic = false, Underline = false,
       Outline = false, Shadow = false, Condense = false, Extend = false;
  int64_t TextOffset = 0, TextHeight = 0, FontID = 0;
  // Optional keeps nil apart from an empty string: the two compare unequal.
  std::optional<std::string> FontName;
  int64_t TextSize = 0;
  // The whole value as read, top byte included: 0xAB123456 is compared as such, though its
  // components equal those of 0x123456.
  int64_t TextColor = 0;
  int64_t Red = 0, Green = 0, Blue = 0;
  std::optional<std::string> Text;
  int64_t TextLength = 0, Style = 0;
  // Compares member by member, so a field added here must also be filled in by read(), or it would
  // compare at its default.
  bool operator==(const RunFields &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the namespace of RunFields.
inline void PrintTo(const RunFields &r, std::ostream *os) {
  // The quotes tell a string holding the word nil from a missing one.
  auto s = [](const std::optional<std::string> &v) { return v ? "\"" + *v + "\"" : std::string("nil"); };
  *os << "{Bold " << r.Bold << " Italic " << r.Italic << " Underline " << r.Underline << " Outline " << r.Outline
      << " Shadow " << r.Shadow << " Condense " << r.Condense << " Extend " << r.Extend << " FontAvailable "
      << r.FontAvailable << " ColorAvailable " << r.ColorAvailable << " TextOffset " << r.TextOffset
      << " TextHeight " << r.TextHeight << " FontID " << r.FontID << " FontName " << s(r.FontName) << " TextSize "
      << r.TextSize << " TextColor 0x" << std::hex << r.TextColor << std::dec << " Red " << r.Red << " Green "
      << r.Green << " Blue " << r.Blue << " Text " << s(r.Text) << " TextLength " << r.TextLength << " Style "
      << r.Style << "}";
}

class StyleDataTest : public HostTest {
 protected:
  // A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the test goes on with whatever result came back.
  zkthost::Value prop(const zkthost::Value &object, const char *name) {
    zkthost::CallResult r = host.getProperty(object, name);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error;
    return r.result;
  }
  void set(const zkthost::Value &object, const char *name, const zkthost::Value &value) {
    zkthost::CallResult r = host.setProperty(object, name, value);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error;
  }
  static std::optional<std::string> bytesOf(const zkthost::Value &s) {
    if (s.isNil()) return std::nullopt;
    return s.bytes();
  }

  RunFields read(const zkthost::Value &run) {
    EXPECT_EQ(run.className(), "StyleDataZKT");
    RunFields r;
    auto b = [&](const char *name) { return prop(run, name).asBoolean(); };
    auto i = [&](const char *name) { return prop(run, name).asInteger(); };
    r.FontAvailable = b("FontAvailable");
    r.ColorAvailable = b("ColorAvailable");
    r.Bold = b("Bold");
    r.Italic = b("Italic");
    r.Underline = b("Underline");
    r.Outline = b("Outline");
    r.Shadow = b("Shadow");
    r.Condense = b("Condense");
    r.Extend = b("Extend");
    r.TextOffset = i("TextOffset");
    r.TextHeight = i("TextHeight");
    r.FontID = i("FontID");
    r.FontName = bytesOf(prop(run, "FontName"));
    r.TextSize = i("TextSize");
    // The type is checked as well, because asInteger alone would not show that the property came
    // back as a color.
    zkthost::Value color = prop(run, "TextColor");
    EXPECT_EQ(color.type(), zkthost::Value::Type::Color);
    r.TextColor = color.asInteger();
    r.Red = i("Red");
    r.Green = i("Green");
    r.Blue = i("Blue");
    r.Text = bytesOf(prop(run, "Text"));
    r.TextLength = i("TextLength");
    r.Style = i("Style");
    return r;
  }

  // The index is passed on unchanged, so tests can probe 0, negative numbers or Count + 1; those
  // calls succeed and give nil.
  zkthost::Value style(const zkthost::Value &list, int64_t index) {
    zkthost::CallResult r = host.callMethod(list, "Style", {zkthost::Value::integer(index)});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result;
  }

  // The runs of a list, Style(1) to Style(Count); an empty vector for nil.
  std::vector<zkthost::Value> runsOf(const zkthost::Value &list) {
    std::vector<zkthost::Value> runs;
    if (list.isNil()) return runs;
    EXPECT_EQ(list.className(), "StyleDataListZKT");
    // Count can be overwritten by script, and the loop trusts it: two runs with Count set to 10
    // give ten values, the last eight nil.
    int64_t n = prop(list, "Count").asInteger();
    for (int64_t i = 1; i <= n; ++i) runs.push_back(style(list, i));
    return runs;
  }
  std::vector<RunFields> readAll(const zkthost::Value &list) {
    std::vector<RunFields> out;
    for (const zkthost::Value &run : runsOf(list)) out.push_back(read(run));
    return out;
  }

  // A raised exception is checked apart from a failed call, and a nil result is passed back for
  // the caller to judge.
  zkthost::Value decode(const char *method, const zkthost::Value &text, const zkthost::Value &styles) {
    zkthost::CallResult r = host.call(method, {text, styles});
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.exception.isNil()) << method << " raised " << r.exception.className();
    return r.result;
  }
  zkthost::Value decodeMac(const zkthost::Value &text, const std::string &styles) {
    return decode("DecompileMacStyleDataZKT", text, host.string(styles, 0x0000FFFF));
  }
  zkthost::Value decodeWin(const zkthost::Value &text, const std::string &styles) {
    return decode("DecompileWinStyleDataZKT", text, host.string(styles, 0x0000FFFF));
  }
};

// One record of a Mac run table.
struct MacRecord {
  int32_t start = 0;
  uint16_t lineHeight = 0;
  uint16_t ascent = 0;
  uint16_t font = 0;
  // The style bits sit in the high byte: a run whose Style is to be 6 needs 0x0600, stored as the
  // bytes 00 06.
  uint16_t face = 0;
  uint16_t size = 0;
  uint16_t red = 0, green = 0, blue = 0;
};

// A run table of `count` and the records, little-endian as the machine stores it.
inline std::string MacStyles(int16_t count, const std::vector<MacRecord> &records) {
  std::string out;
  auto put = [&](const void *p, size_t n) { out.append(static_cast<const char *>(p), n); };
  put(&count, 2);
  for (const MacRecord &r : records) {
    // The start takes four bytes and the eight other fields two each, so a record is 20 bytes and
    // a table of two is 2 + 40 = 42. The order here is the table's layout.
    put(&r.start, 4);
    for (uint16_t v : {r.lineHeight, r.ascent, r.font, r.face, r.size, r.red, r.green, r.blue}) put(&v, 2);
  }
  return out;
}
inline std::string MacStyles(const std::vector<MacRecord> &records) {
  // The count is narrowed to 16 bits: 300 records fit, but above 32767 it would no longer match
  // the records.
  return MacStyles(int16_t(records.size()), records);
}
