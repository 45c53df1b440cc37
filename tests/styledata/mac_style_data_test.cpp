// The Mac run-table decoder, called by declaration: runs cut out of the text, faces, colours and
// font names, the style data it refuses, ranges outside the text, run tables that promise more
// records than they hold, and a host that fails to make the objects.
#include "tests/styledata/style_data_test_support.h"

#include "platform/folders.h"
#include "platform/test_controls.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/temp_folder.h"

#ifndef ZKT_FONT_TEST_FRAMEWORKS
#error "ZKT_FONT_TEST_FRAMEWORKS must name the folder of the numbered font catalogue"
#endif

using zkthost::Failure;
using zkthost::Value;

namespace {

// The tests below count on these byte positions: "Hello" is bytes 0 to 4, and " World", with its
// space, is bytes 5 to 10.
const std::string kHelloWorld = "Hello World";  // 11 bytes

// Two runs over "Hello World": 5 bytes bold in Geneva 12, then 6 bytes italic and underlined in
// Monaco 9.
std::vector<MacRecord> TwoRuns() {
  // The faces carry their style in the high byte: 0x0100 gives 1, bold, and 0x0600 gives 6, italic
  // (2) plus underline (4).
  return {{.start = 0, .lineHeight = 15, .ascent = 12, .font = 3, .face = 0x0100, .size = 12},
          {.start = 5, .lineHeight = 11, .ascent = 9, .font = 4, .face = 0x0600, .size = 9}};
}

// What a reader should get for the first record. Fields not set here keep the defaults of
// RunFields, so a comparison also shows that the decoder left them alone. The length is the next
// record's start less this one's, 5 - 0.
RunFields FirstOfTwo() {
  RunFields r;
  r.Bold = true;
  r.Style = 1;
  r.TextOffset = 0;
  r.TextHeight = 15;
  r.FontID = 3;
  r.FontName = "Geneva";
  r.TextSize = 12;
  r.Text = "Hello";
  r.TextLength = 5;
  return r;
}

// The last record has no successor to end it, so its run reaches to the end of the text: 11 - 5 =
// 6 bytes.
RunFields SecondOfTwo() {
  RunFields r;
  r.Italic = r.Underline = true;
  r.Style = 6;
  r.TextOffset = 5;
  r.TextHeight = 11;
  r.FontID = 4;
  r.FontName = "Monaco";
  r.TextSize = 9;
  r.Text = " World";
  r.TextLength = 6;
  return r;
}

// Works on a copy and leaves FontID in place, because the number comes from the record and the
// name alone needs a catalogue.
RunFields WithoutFontName(RunFields r) {
  r.FontName.reset();
  return r;
}

// Offset, height, font and style stay, since they come from the record. Length 0 goes with a run
// whose range is empty or invalid; a run whose text could not be built keeps its length instead.
RunFields WithoutText(RunFields r) {
  r.Text.reset();
  r.TextLength = 0;
  return r;
}

}  // namespace

class MacStyleData : public StyleDataTest, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    // The version is set before the plugin is loaded, so that loading already takes place in a
    // host of that version.
    host.setVersion(GetParam());
    loadPlugin();
  }
};

// GoogleTest allows no dot in a test name, so the version is multiplied by ten: 2012.5 becomes
// v20125 and 0.0 becomes v0.
INSTANTIATE_TEST_SUITE_P(Versions, MacStyleData, ::testing::Values(0.0, 2012.5, 2013.0),
                         [](const auto &info) { return std::string("v").append(std::to_string(int(info.param * 10))); });

TEST_P(MacStyleData, TwoRunsCutTheTextAtTheNextStart) {
  Value text = str(kHelloWorld, 0);
  Value list = decodeMac(text, MacStyles(TwoRuns()));
  ASSERT_FALSE(list.isNil());
  EXPECT_EQ(prop(list, "Count").asInteger(), 2);
  std::vector<RunFields> runs = readAll(list);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], FirstOfTwo());
  EXPECT_EQ(runs[1], SecondOfTwo());
  // The comparison of fields above does not look at encodings, so they are checked on the runs
  // themselves. The text was made with encoding 0, and its pieces must carry the same.
  for (const Value &run : runsOf(list)) {
    EXPECT_EQ(prop(run, "Text").encoding(), 0u) << "in the text's encoding";
    EXPECT_EQ(prop(run, "FontName").encoding(), 0u) << "Mac Roman";
  }
}

class MacStyleDataCases : public StyleDataTest {
 protected:
  void SetUp() override { loadPlugin(); }
  void TearDown() override {
    // Tests of this class point the platform at the numbered catalogue or at an empty folder.
    // Passing nullptr takes that setting back, so that the next test does not start with it.
    ZKTPlatformSetFrameworksFolder(nullptr);
    StyleDataTest::TearDown();
  }
};

TEST_F(MacStyleDataCases, ColourComponentsAreKeptAndTheirHighBytesMakeTextColor) {
  Value list = decodeMac(str("abc"), MacStyles({{.red = 0xFFFF, .green = 0x8000, .blue = 0x00FF}}));
  std::vector<RunFields> runs = readAll(list);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Red, 65535);
  EXPECT_EQ(runs[0].Green, 32768);
  EXPECT_EQ(runs[0].Blue, 255);
  // Each component gives its high byte: 0xFFFF gives FF, 0x8000 gives 80 and 0x00FF gives 00. Blue
  // is therefore 255 as a component and yet absent from TextColor.
  EXPECT_EQ(runs[0].TextColor, 0xFF8000);
  EXPECT_FALSE(runs[0].ColorAvailable) << "only colour setters and Windows records set it";
  EXPECT_FALSE(runs[0].FontAvailable);
}

TEST_F(MacStyleDataCases, EveryFaceBitHasItsBooleanAndStyleIsTheWholeHighByte) {
  struct Case {
    uint16_t face;
    int64_t style;
    bool bold, italic, underline, outline, shadow, condense, extend;
  };
  // Bit 0x8000 has no boolean and shows in Style alone, as 128. Italic and underline have no row
  // of their own; they are set in the 0xFF00 row here and together in TwoRuns.
  const Case cases[] = {
      {0x0100, 1, true, false, false, false, false, false, false},
      {0x0800, 8, false, false, false, true, false, false, false},
      {0x1000, 16, false, false, false, false, true, false, false},
      {0x2000, 32, false, false, false, false, false, true, false},
      {0x4000, 64, false, false, false, false, false, false, true},
      {0x8000, 128, false, false, false, false, false, false, false},
      {0xFF00, 255, true, true, true, true, true, true, true},
      {0x00FF, 0, false, false, false, false, false, false, false},  // the low byte is not used
  };
  for (const Case &c : cases) {
    std::vector<RunFields> runs = readAll(decodeMac(str("x"), MacStyles({{.face = c.face}})));
    ASSERT_EQ(runs.size(), 1u);
    const RunFields &r = runs[0];
    EXPECT_EQ(r.Style, c.style) << std::hex << c.face;
    // Comparing all seven flags at once also catches a bit that sets a second flag. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<bool>{r.Bold, r.Italic, r.Underline, r.Outline, r.Shadow, r.Condense, r.Extend}),
              (std::vector<bool>{c.bold, c.italic, c.underline, c.outline, c.shadow, c.condense, c.extend}))
        << std::hex << c.face;
  }
}

TEST_F(MacStyleDataCases, FontNumberIsUnsignedButLookedUpAsSigned) {
  // A catalogue once bound stays bound, so the folder has to be set before the first decode.
  ZKTPlatformSetFrameworksFolder(ZKT_FONT_TEST_FRAMEWORKS);
  std::vector<RunFields> runs = readAll(decodeMac(str("ab"), MacStyles({{.start = 0, .font = 0xFFFF}, {.start = 1, .font = 0x8001}})));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].FontID, 65535);
  // FontID keeps the 16 bits as they stand, 65535, while the lookup takes them as signed: 65535 -
  // 65536 = -1. In the same way 0x8001 is 32769, looked up as -32767.
  EXPECT_EQ(runs[0].FontName, "Font -1");
  EXPECT_EQ(runs[1].FontID, 0x8001);
  EXPECT_EQ(runs[1].FontName, "Font -32767");
  // A name of the full 255 bytes a name record holds comes through whole.
  runs = readAll(decodeMac(str("a"), MacStyles({{.start = 0, .font = 1255}})));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].FontName, "Long" + std::string(251, 'x'));
}

// Each run gets its own font's name however the run table repeats and mixes its fonts: numbers
// that the decoder may keep together (those 32 apart, and a negative one beside them), repeats
// after others, and long names: 31 bytes, which the decoder may keep, and 32, 63 and 255, which
// it asks for every time. Three rounds of them make runs in more than one block of list nodes.
TEST_F(MacStyleDataCases, EveryRunHasTheNameOfItsOwnFont) {
  ZKTPlatformSetFrameworksFolder(ZKT_FONT_TEST_FRAMEWORKS);
  // The numbers fall into groups with equal remainders modulo 32: -29, 3, 35 and 67; 0 and 32; 31
  // and -1; 1031, 1063 and 1255. A decoder that kept names by that remainder without comparing the
  // whole number would give a run its neighbour's name. The 24 entries, taken three times, make 72
  // runs.
  const int16_t round[] = {3,    35,   3,    35,   -29,  67, 3,  0,    32,   0,    1031, 1032,
                           1031, 1032, 1255, 1255, 1063, 31, -1, 1031, 1255, -29,  35,   32};
  std::vector<int16_t> fonts;
  for (int i = 0; i < 3; ++i) fonts.insert(fonts.end(), std::begin(round), std::end(round));
  std::vector<MacRecord> records;
  std::string text;
  for (int16_t font : fonts) {
    // The start is the text's length before this run's two bytes are added, so run i starts at 2 *
    // i. The cast stores a negative font as its 16 bits, -29 as 65507.
    records.push_back({.start = int32_t(text.size()), .font = uint16_t(font)});
    text += "ab";
  }
  std::vector<RunFields> runs = readAll(decodeMac(str(text), MacStyles(records)));
  ASSERT_EQ(runs.size(), fonts.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const int16_t font = fonts[i];
    EXPECT_EQ(runs[i].TextOffset, int32_t(2 * i)) << "run " << i;
    // Works out the test catalogue's name for a number: 1004 is "Long" alone, and each number
    // above it adds one x. So 1031 has 4 + 27 = 31 bytes, 1032 has 32, 1063 has 63 and 1255 has
    // 255.
    const std::string name =
        font >= 1004 && font <= 1255 ? "Long" + std::string(size_t(font - 1004), 'x') : "Font " + std::to_string(font);
    EXPECT_EQ(runs[i].FontName, name) << "run " << i << ", font " << font;
  }
}

TEST_F(MacStyleDataCases, UnknownFontsAndAMissingCatalogueGiveNilNames) {
  std::vector<RunFields> runs = readAll(decodeMac(str("ab"), MacStyles({{.start = 0, .font = 999}, {.start = 1, .font = 20}})));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].FontName, std::nullopt);
  EXPECT_EQ(runs[1].FontName, "Times");

  TempFolder empty;
  ZKTPlatformSetFrameworksFolder(empty.path().c_str());
  // The catalogue was bound already: it stays bound.
  EXPECT_EQ(readAll(decodeMac(str("ab"), MacStyles({{.font = 20}})))[0].FontName, "Times");
}

TEST_F(MacStyleDataCases, WithoutAFontCatalogueRunsHaveNoFontName) {
  TempFolder empty;
  // Set before anything is decoded, unlike in the test above, so no catalogue has been bound yet.
  // The runs must still come out whole but for the name.
  ZKTPlatformSetFrameworksFolder(empty.path().c_str());
  std::vector<RunFields> runs = readAll(decodeMac(str(kHelloWorld), MacStyles(TwoRuns())));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], WithoutFontName(FirstOfTwo()));
  EXPECT_EQ(runs[1], WithoutFontName(SecondOfTwo()));
}

TEST_F(MacStyleDataCases, StyleDataWithoutAWholeRecordOrWithoutACountGivesNil) {
  // The count takes 2 bytes and a record 20, so 22 bytes are the least that can give a run, and 21
  // are one short.
  const std::string one = MacStyles(TwoRuns()).substr(0, 22);  // a count and one record
  struct Case {
    const char *what;
    std::optional<std::string> styles;  // nullopt: nil
  };
  // The rows with a count of 0 or below carry two good records, so the count alone is the reason
  // for nil. It is read as signed: -32768 is no large number of records.
  const Case cases[] = {
      {"nil", std::nullopt},
      {"empty", ""},
      {"21 bytes", one.substr(0, 21)},
      {"21 bytes, count 5", MacStyles(5, {}) + std::string(19, '\0')},
      {"count 0", MacStyles(0, TwoRuns())},
      {"count -1", MacStyles(-1, TwoRuns())},
      {"count -32768", MacStyles(-32768, TwoRuns())},
  };
  for (const Case &c : cases) {
    // An empty optional becomes a nil Value, which keeps the nil row apart from the row with an
    // empty string.
    Value styles = c.styles ? host.string(*c.styles, 0x0000FFFF) : Value();
    EXPECT_TRUE(decode("DecompileMacStyleDataZKT", str(kHelloWorld), styles).isNil()) << c.what;
  }
  EXPECT_EQ(readAll(decodeMac(str(kHelloWorld), one)).size(), 1u) << "22 bytes are enough";
}

TEST_F(MacStyleDataCases, RunsWhoseRangeLiesOutsideTheTextHaveNoText) {
  struct Case {
    const char *what;
    std::vector<int32_t> starts;
    std::vector<std::optional<std::string>> texts;
  };
  // A run covers the bytes from its start up to the next run's start, and the last one up to byte
  // 11. A range that is empty, runs backwards or leaves the text gives nil and is not trimmed to
  // fit: starts 0 and 20 make the first range 0 to 20, so even "Hello World" is not given. Starts
  // 6 and 2 make a backward first range, but the second still runs from 2 to 11.
  const Case cases[] = {
      {"equal starts", {3, 3}, {std::nullopt, "lo World"}},
      {"start past the text", {0, 20}, {std::nullopt, std::nullopt}},
      {"last start at the text's end", {0, 11}, {"Hello World", std::nullopt}},
      {"negative start", {-1, 4}, {std::nullopt, "o World"}},
      {"a later run starting earlier", {6, 2}, {std::nullopt, "llo World"}},
      {"three runs, the middle one empty", {0, 4, 4}, {"Hell", std::nullopt, "o World"}},
  };
  for (const Case &c : cases) {
    std::vector<MacRecord> records;
    for (int32_t s : c.starts) records.push_back({.start = s});
    std::vector<RunFields> runs = readAll(decodeMac(str(kHelloWorld), MacStyles(records)));
    ASSERT_EQ(runs.size(), c.starts.size()) << c.what << ": every run is in the list";
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].Text, c.texts[i]) << c.what << ", run " << i + 1;
      EXPECT_EQ(runs[i].TextLength, c.texts[i] ? int64_t(c.texts[i]->size()) : 0) << c.what << ", run " << i + 1;
      // The offset is the record's own number, kept even when it is -1 or 20 and no text could be
      // cut there.
      EXPECT_EQ(runs[i].TextOffset, c.starts[i]) << c.what;
    }
  }
}

TEST_F(MacStyleDataCases, EmptyOrNilTextGivesRunsWithoutText) {
  // Nil and empty text must behave alike: no range fits, yet each record still gives a run with
  // its font, size and style.
  for (Value text : {str(""), Value()}) {
    std::vector<RunFields> runs = readAll(decodeMac(text, MacStyles(TwoRuns())));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], WithoutText(FirstOfTwo()));
    EXPECT_EQ(runs[1], WithoutText(SecondOfTwo()));
  }
}

TEST_F(MacStyleDataCases, AscentAndTheLowFaceByteChangeNothing) {
  std::vector<MacRecord> other = TwoRuns();
  other[0].ascent = 0xFFFF;
  // The new bits stay below the high byte: 0x0100 becomes 0x01AB and 0x0600 becomes 0x06FF, so
  // Style is still 1 and 6.
  other[0].face |= 0x00AB;
  other[1].ascent = 0;
  other[1].face |= 0x00FF;
  EXPECT_EQ(readAll(decodeMac(str(kHelloWorld), MacStyles(other))),
            (std::vector<RunFields>{FirstOfTwo(), SecondOfTwo()}));
}

TEST_F(MacStyleDataCases, ACountBeyondTheRecordsPresentDecodesThoseWhollyPresent) {
  std::vector<MacRecord> three = TwoRuns();
  three.push_back({.start = 8, .face = 0x0100});
  struct Case {
    const char *what;
    std::string styles;
    size_t runs;
  };
  // In the second row the third record lacks its last byte and must be dropped whole. Its start,
  // 8, must not end the second run either: that run goes to byte 11 and has 6 bytes, not 3. The
  // same holds for the third record in the last row, which lies beyond the declared count.
  const Case cases[] = {
      {"count 5, two records", MacStyles(5, TwoRuns()), 2},
      {"count 3, two records and 19 bytes", MacStyles(3, three).substr(0, 2 + 40 + 19), 2},
      {"count 32767, two records", MacStyles(32767, TwoRuns()), 2},
      {"count 2, three records", MacStyles(2, three), 2},  // only the declared records are read
  };
  for (const Case &c : cases) {
    std::vector<RunFields> runs = readAll(decodeMac(str(kHelloWorld), c.styles));
    ASSERT_EQ(runs.size(), c.runs) << c.what;
    EXPECT_EQ(runs[0], FirstOfTwo()) << c.what;
    EXPECT_EQ(runs[1], SecondOfTwo()) << c.what << ": the last record present ends at the text's end";
  }
}

TEST_F(MacStyleDataCases, RunsOfAWideTextAreCutInBytesAndComeBackAsUTF8) {
  // "Hi!" in UTF-16: two runs of 2 and 4 bytes.
  const std::string utf16("H\0i\0!\0", 6);
  // Starts count bytes of the text as given, not characters: 0 to 2 is "H" and 2 to 6 is "i!".
  // TextLength stays in those bytes too, so it is 2 for "H" although the converted Text has a
  // single byte.
  std::vector<RunFields> runs = readAll(decodeMac(str(utf16, 0x00000100), MacStyles({{.start = 0}, {.start = 2}})));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Text, "H");
  EXPECT_EQ(runs[0].TextLength, 2) << "the byte count cut from the text";
  EXPECT_EQ(runs[1].Text, "i!");
  EXPECT_EQ(runs[1].TextLength, 4);
  Value list = decodeMac(str(utf16, 0x00000100), MacStyles({{.start = 0}}));
  EXPECT_EQ(prop(style(list, 1), "Text").encoding(), 0x08000100u);
}

TEST_F(MacStyleDataCases, RunsTheHostFailsToMakeLeaveNoTrace) {
  std::vector<MacRecord> three = TwoRuns();
  three.push_back({.start = 8, .face = 0x0800});
  struct Case {
    const char *what;
    int skip, count;
    std::vector<int64_t> offsets;  // of the runs in the list; empty: nil
  };
  // Skip is the number of objects made before the failures begin, and count is how many then fail.
  // The list object is reached with skip 3 because the three runs are made before it. A run that
  // fails is left out and the others keep their order.
  const Case cases[] = {
      {"first run", 0, 1, {5, 8}},
      {"second run", 1, 1, {0, 8}},
      {"all runs", 0, 3, {}},
      {"the list object", 3, 1, {}},
      {"everything", 0, -1, {}},
  };
  for (const Case &c : cases) {
    controls.fail(Failure::NewInstance, c.skip, c.count);
    Value list = decodeMac(str(kHelloWorld), MacStyles(three));
    // Ends the failures before the result is read, so that what is left of them, as with count -1,
    // cannot reach the checks or the next case.
    controls.fail(Failure::NewInstance, 0, 0);
    std::vector<int64_t> offsets;
    for (const RunFields &r : readAll(list)) offsets.push_back(r.TextOffset);
    EXPECT_EQ(offsets, c.offsets) << c.what;
    if (!list.isNil()) {
      // Count must be the number of runs made, 2 in the first two cases, not the 3 records
      // declared.
      EXPECT_EQ(prop(list, "Count").asInteger(), int64_t(c.offsets.size())) << c.what;
    }
    // The list holds its runs and their strings, so it has to be let go before the leak check;
    // otherwise they would all be reported.
    list = Value();
    EXPECT_TRUE(host.leaks().empty()) << c.what << "\n" << host.ledgerReport();
  }
}

TEST_F(MacStyleDataCases, RunTextTheHostCannotBuildIsNilButKeepsTheLengthCut) {
  // One failure is enough because this text is the first string to draw on it, ahead of the run's
  // font name.
  controls.fail(Failure::StringBuild, 0, 1);  // the first run's text
  std::vector<RunFields> runs = readAll(decodeMac(str(kHelloWorld), MacStyles(TwoRuns())));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Text, std::nullopt);
  EXPECT_EQ(runs[0].TextLength, 5) << "the cut was valid: its byte count, so offset + length is the next run";
  EXPECT_EQ(runs[1], SecondOfTwo());

  // An odd cut of UTF-16 text converts to nothing; the byte counts still add up.
  const std::string utf16("H\0i\0!\0", 6);
  // The cuts are 0 to 3 and 3 to 6. Three bytes are one and a half UTF-16 units, so neither
  // converts, but 3 + 3 still gives the text's 6 bytes.
  runs = readAll(decodeMac(str(utf16, 0x00000100), MacStyles({{.start = 0}, {.start = 3}})));
  ASSERT_EQ(runs.size(), 2u);
  for (const RunFields &r : runs) EXPECT_EQ(r.Text, std::nullopt) << r.TextOffset;
  EXPECT_EQ(runs[0].TextLength, 3);
  EXPECT_EQ(runs[1].TextOffset, 3);
  EXPECT_EQ(runs[1].TextLength, 3);
}
