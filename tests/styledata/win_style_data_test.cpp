// The Windows per-byte style decoder, called by declaration: record lengths by their flags, the
// colour order, font names, texts shorter or longer than the records, records the data cuts
// short, and a host that fails to make the objects.
#include "tests/styledata/style_data_test_support.h"

using zkthost::Failure;
using zkthost::Value;

// The version is set before loadPlugin, since the plug-in is loaded with the host's settings of
// that moment.
class WinStyleData : public StyleDataTest, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    host.setVersion(GetParam());
    loadPlugin();
  }
};

// The suffix is the version times ten as a whole number, because a test name cannot hold a dot:
// 2012.5 becomes v20125, and 0.0 becomes v0.
INSTANTIATE_TEST_SUITE_P(Versions, WinStyleData, ::testing::Values(0.0, 2012.5, 2013.0),
                         [](const auto &info) { return std::string("v").append(std::to_string(int(info.param * 10))); });

// The record is a flags byte, 0x01 for bold, and a size byte, 0x0C for 12.
TEST_P(WinStyleData, OneBoldRecordGivesOneRunHoldingTheByte) {
  Value list = decodeWin(str("A", 0), fromHex("01 0C"));
  ASSERT_FALSE(list.isNil());
  EXPECT_EQ(prop(list, "Count").asInteger(), 1);
  std::vector<RunFields> runs = readAll(list);
  RunFields expected;
  expected.Bold = true;
  expected.Style = 1;
  expected.TextSize = 12;
  expected.Text = "A";
  expected.TextLength = 0;  // although Text holds a byte
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], expected);
  EXPECT_EQ(prop(style(list, 1), "Text").encoding(), 0u) << "in the text's encoding";
}

class WinStyleDataCases : public StyleDataTest {
 protected:
  void SetUp() override { loadPlugin(); }
};

// A record is a flags byte, then a name length and the name if 0x08 is set, then three colour
// bytes if 0x10 is set, then the size byte. With both flags and "Arial" that makes 1 + 1 + 5 + 3 +
// 1 = 11 bytes.
TEST_F(WinStyleDataCases, RecordsAreAsLongAsTheirFlagsSay) {
  RunFields plain;  // the record after the one under test: flags 0x02, size 9
  plain.Italic = true;
  plain.Style = 2;
  plain.TextSize = 9;
  plain.Text = "y";

  RunFields colour;
  colour.ColorAvailable = true;
  // Each colour byte is widened by 257, so 0xFF gives 65535 and 0x80 gives 128 * 257 = 32896.
  colour.Red = 65535;
  colour.Blue = 0;
  colour.Green = 32896;  // red, blue, green: the second byte is blue
  colour.TextSize = 10;
  colour.Text = "x";

  // A name length of zero still takes its own byte, so the size is the third byte, but the run
  // reports no font.
  RunFields emptyName;
  emptyName.TextSize = 11;
  emptyName.Text = "x";

  RunFields named;
  named.FontName = "Arial";
  named.FontAvailable = true;
  named.ColorAvailable = true;
  named.Red = 0x11 * 257;
  named.Blue = 0x22 * 257;
  named.Green = 0x33 * 257;
  named.TextSize = 14;
  named.Text = "x";

  // 0xE7 sets the three face bits and the top three bits. The top ones add no bytes to the record
  // and do not show in Style, which stays 7.
  RunFields allFaces;
  allFaces.Bold = allFaces.Italic = allFaces.Underline = true;
  allFaces.Style = 7;
  allFaces.TextSize = 8;
  allFaces.Text = "x";

  struct Case {
    const char *what;
    std::string record;
    size_t length;
    RunFields run;
  };
  const Case cases[] = {
      {"colour", fromHex("10 FF 00 80 0A"), 5, colour},
      {"empty name", fromHex("08 00 0B"), 3, emptyName},
      {"name and colour", fromHex("18 05") + "Arial" + fromHex("11 22 33 0E"), 11, named},
      {"unused flag bits", fromHex("E7 08"), 2, allFaces},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(c.record.size(), c.length) << c.what;
    // The second record proves the length of the first: if the decoder stepped too far or too
    // short, 02 09 would be misread and the second run would differ from plain.
    Value list = decodeWin(str("xy"), c.record + fromHex("02 09"));
    EXPECT_EQ(readAll(list), (std::vector<RunFields>{c.run, plain})) << c.what;
  }
  Value list = decodeWin(str("x"), fromHex("18 05") + "Arial" + fromHex("11 22 33 0E"));
  // The text carries the UTF-8 tag that str gives by default, yet the name is tagged 0, so the
  // name does not take over the text's encoding.
  Value name = prop(style(list, 1), "FontName");
  EXPECT_EQ(name.encoding(), 0u) << "Mac Roman";
  EXPECT_EQ(prop(style(list, 1), "FontID").asInteger(), 0) << "no number is looked up for the name";
}

TEST_F(WinStyleDataCases, TheStyleDataAloneDecidesHowManyRunsThereAre) {
  struct Case {
    const char *what;
    Value text;
    std::string styles;
    // One entry for each expected run; nullopt is a nil Text, which a run gets when its record has
    // no byte left in the text.
    std::vector<std::optional<std::string>> texts;
  };
  std::vector<Case> cases;
  cases.push_back({"three records, two bytes", str("ab"), fromHex("00 01 00 02 00 03"), {"a", "b", std::nullopt}});
  cases.push_back({"one record, ten bytes", str("0123456789"), fromHex("00 01"), {"0"}});
  cases.push_back({"empty text", str(""), fromHex("00 01 00 02"), {std::nullopt, std::nullopt}});
  cases.push_back({"nil text", Value(), fromHex("00 01"), {std::nullopt}});
  for (const Case &c : cases) {
    std::vector<RunFields> runs = readAll(decodeWin(c.text, c.styles));
    ASSERT_EQ(runs.size(), c.texts.size()) << c.what;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].Text, c.texts[i]) << c.what << ", run " << i + 1;
      // The size bytes in the data count 1, 2, 3, so this also shows that the runs come in record
      // order.
      EXPECT_EQ(runs[i].TextSize, int64_t(i + 1)) << c.what;
      EXPECT_EQ(runs[i].TextLength, 0) << c.what;
    }
  }
}

TEST_F(WinStyleDataCases, EachRunHoldsOneByteWhateverTheEncoding) {
  // "é" in UTF-8 is two bytes: each run gets one of them, tagged as the text is.
  Value list = decodeWin(str("\xC3\xA9", 0x08000100), fromHex("00 01 00 02"));
  std::vector<Value> runs = runsOf(list);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(prop(runs[0], "Text").bytes(), "\xC3");
  EXPECT_EQ(prop(runs[1], "Text").bytes(), "\xA9");
  EXPECT_EQ(prop(runs[0], "Text").encoding(), 0x08000100u);
}

TEST_F(WinStyleDataCases, EmptyStyleDataGivesNil) {
  // decodeWin takes the style data as bytes and cannot pass nil, so this call goes through decode
  // with the method's name.
  EXPECT_TRUE(decode("DecompileWinStyleDataZKT", str("abc"), Value()).isNil());
  EXPECT_TRUE(decodeWin(str("abc"), "").isNil());
}

// Complete records before the cut keep their runs. In 01 0C 08 05 41 42 the first record is whole,
// while the second promises a five-byte name and has two bytes, so one run remains.
TEST_F(WinStyleDataCases, ALastRecordCutShortIsDropped) {
  struct Case {
    const char *what;
    std::string styles;
    size_t runs;
  };
  const Case cases[] = {
      {"flags only", fromHex("01"), 0},
      {"no size byte", fromHex("01 0C 02"), 1},
      {"no name length", fromHex("01 0C 08"), 1},
      {"name cut short", fromHex("01 0C 08 05 41 42"), 1},
      {"name without size", fromHex("01 0C 08 02 41 42"), 1},
      {"colour cut short", fromHex("01 0C 10 FF 00"), 1},
      {"colour without size", fromHex("01 0C 10 FF 00 80"), 1},
      {"name length 255, data short", fromHex("08 FF") + std::string(200, 'n'), 0},
  };
  for (const Case &c : cases) {
    Value list = decodeWin(str("abc"), c.styles);
    std::vector<RunFields> runs = readAll(list);
    EXPECT_EQ(runs.size(), c.runs) << c.what;
    // When no record is complete the result is nil and not an empty list; readAll reads nil as no
    // runs.
    if (c.runs == 0) {
      EXPECT_TRUE(list.isNil()) << c.what;
    } else {
      EXPECT_EQ(runs[0].TextSize, 12) << c.what;
    }
  }
}

TEST_F(WinStyleDataCases, RunsTheHostFailsToMakeKeepTheirBytesInStep) {
  // The failed run's name is released, and the next record still belongs to the next byte.
  const std::string styles = fromHex("08 03") + "One" + fromHex("01") + fromHex("00 02") + fromHex("00 03");
  struct Case {
    const char *what;
    int skip, count;
    std::vector<std::optional<std::string>> texts;  // empty: nil
  };
  // The runs are made before the list: skips of 0 to 2 reach a run, while a skip of 3 lets all
  // three succeed and fails the list, which turns the whole result into nil.
  const Case cases[] = {
      {"first run", 0, 1, {"b", "c"}},
      {"middle run", 1, 1, {"a", "c"}},
      {"all runs", 0, 3, {}},
      {"the list object", 3, 1, {}},
  };
  for (const Case &c : cases) {
    controls.fail(Failure::NewInstance, c.skip, c.count);
    Value list = decodeWin(str("abc"), styles);
    // A count of zero ends the failures, so that reading the list and the next case run on a
    // working host.
    controls.fail(Failure::NewInstance, 0, 0);
    std::vector<std::optional<std::string>> texts;
    for (const RunFields &r : readAll(list)) texts.push_back(r.Text);
    EXPECT_EQ(texts, c.texts) << c.what;
    // The list has to be let go before the ledger is checked, or its own objects would count as
    // leaks.
    list = Value();
    EXPECT_TRUE(host.leaks().empty()) << c.what << "\n" << host.ledgerReport();
  }
}
