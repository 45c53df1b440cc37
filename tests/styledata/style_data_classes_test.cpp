// The run and list classes as script code uses them: new objects, properties written directly
// and through the setters that keep related fields in step, Style by index, and the lifetime of
// runs and lists. The list operations underneath are checked on their own at the end.
#include "tests/styledata/style_data_test_support.h"

#include <atomic>
#include <thread>

#include "platform/folders.h"
#include "platform/test_controls.h"
#include "styledata/style_data_classes.h"
#include "styledata/style_list.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/temp_folder.h"

#ifndef ZKT_FONT_TEST_FRAMEWORKS
#error "ZKT_FONT_TEST_FRAMEWORKS must name the folder of the numbered font catalogue"
#endif

using zkthost::Value;

class StyleDataClasses : public StyleDataTest {
 protected:
  void SetUp() override { loadPlugin(); }
  void TearDown() override {
    ZKTPlatformSetFrameworksFolder(nullptr);
    StyleDataTest::TearDown();
  }
  Value newRun() { return host.newObject("StyleDataZKT"); }
  // Five runs of one byte each, sizes 1 to 5, from the Windows decoder.
  Value fiveRuns() { return decodeWin(str("abcde"), fromHex("00 01 00 02 00 03 00 04 00 05")); }
};

TEST_F(StyleDataClasses, NewObjectsAreEmpty) {
  Value run = newRun();
  ASSERT_FALSE(run.isNil());
  EXPECT_EQ(read(run), RunFields{});
  Value list = host.newObject("StyleDataListZKT");
  ASSERT_FALSE(list.isNil());
  EXPECT_EQ(prop(list, "Count").asInteger(), 0);
  for (int64_t i : {-1, 0, 1, 2}) EXPECT_TRUE(style(list, i).isNil()) << i;
}

TEST_F(StyleDataClasses, EveryStandardFieldHoldsItsOwnValue) {
  // Distinct values everywhere: a field that overlapped another, or lay at the wrong offset,
  // would show up as a changed neighbour.
  Value run = newRun();
  const char *booleans[] = {"FontAvailable", "ColorAvailable", "Bold", "Italic", "Underline",
                            "Outline", "Shadow", "Condense", "Extend"};
  const char *integers[] = {"TextOffset", "TextHeight", "TextSize", "Style"};
  for (size_t i = 0; i < std::size(booleans); ++i) set(run, booleans[i], Value::boolean(i % 2 == 0));
  for (size_t i = 0; i < std::size(integers); ++i) set(run, integers[i], Value::integer(-1000 - int64_t(i)));
  for (size_t i = 0; i < std::size(booleans); ++i) EXPECT_EQ(prop(run, booleans[i]).asBoolean(), i % 2 == 0) << booleans[i];
  for (size_t i = 0; i < std::size(integers); ++i) EXPECT_EQ(prop(run, integers[i]).asInteger(), -1000 - int64_t(i)) << integers[i];
  RunFields expected;
  expected.FontAvailable = expected.Bold = expected.Underline = expected.Shadow = expected.Extend = true;
  expected.TextOffset = -1000;
  expected.TextHeight = -1001;
  expected.TextSize = -1002;
  expected.Style = -1003;
  EXPECT_EQ(read(run), expected) << "the setter-less writes touched nothing else";
}

TEST_F(StyleDataClasses, TextColorSetsTheComponents) {
  struct Case {
    uint32_t color;
    int64_t red, green, blue;
  };
  const Case cases[] = {
      {0x123456, 4626, 13364, 22102},
      {0xFF0080, 65535, 0, 32896},
      {0xAB123456, 4626, 13364, 22102},  // the top byte plays no part in the components
      {0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Value run = newRun();
    set(run, "TextColor", Value::color(c.color));
    RunFields expected;
    expected.TextColor = c.color;
    expected.Red = c.red;
    expected.Green = c.green;
    expected.Blue = c.blue;
    expected.ColorAvailable = true;
    EXPECT_EQ(read(run), expected) << std::hex << c.color;
  }
}

TEST_F(StyleDataClasses, ComponentsRebuildTextColorFromAllThree) {
  Value run = newRun();
  struct Step {
    const char *component;
    int64_t value;
    uint32_t color;
  };
  const Step steps[] = {
      {"Red", 65535, 0xFF0000},   {"Green", 0xABCD, 0xFFAB00}, {"Blue", 0x12FF, 0xFFAB12},
      {"Red", 0x0100, 0x01AB12},  {"Green", 0x00FF, 0x010012}, {"Blue", 0, 0x010000},
      // Out of range components follow the same formula: Blue shifts with its sign.
      {"Blue", -256, 0xFFFFFFFF}, {"Blue", 0x10000, 0x010100},
  };
  for (const Step &s : steps) {
    set(run, s.component, Value::integer(s.value));
    EXPECT_EQ(prop(run, s.component).asInteger(), s.value);
    EXPECT_EQ(uint32_t(prop(run, "TextColor").asInteger()), s.color) << s.component << " " << s.value;
    EXPECT_TRUE(prop(run, "ColorAvailable").asBoolean());
  }
}

TEST_F(StyleDataClasses, TextSetsItsByteLengthAndOwnsOneReference) {
  Value run = newRun();
  Value five = str("H\xC3\xA9llo" /* 6 bytes */, 0x08000100);
  set(run, "Text", five);
  EXPECT_EQ(prop(run, "Text").handle(), five.handle()) << "the string itself, not a copy";
  EXPECT_EQ(prop(run, "TextLength").asInteger(), 6) << "bytes, not characters";
  set(run, "Text", str("abcde"));
  EXPECT_EQ(prop(run, "TextLength").asInteger(), 5);
  five = Value();
  EXPECT_EQ(host.leaks().size(), 2u) << "the replaced string was released; the run and its text remain";
  set(run, "Text", Value());
  EXPECT_TRUE(prop(run, "Text").isNil());
  EXPECT_EQ(prop(run, "TextLength").asInteger(), 0);
  EXPECT_FALSE(host.setProperty(run, "TextLength", Value::integer(3)).ok()) << "TextLength is read-only";
}

TEST_F(StyleDataClasses, SettingTheStringARunAloneHoldsKeepsItAlive) {
  Value run = newRun();
  set(run, "Text", str("kept"));
  set(run, "FontName", str("Geneva"));
  StyleDataInstance *fields = StyleDataOf(static_cast<REALobject>(run.handle()));
  // The host hands a setter the value it holds; here the run's own strings are the only
  // references left, as when script code assigns a run's property to itself.
  SetText(static_cast<REALobject>(run.handle()), 0, fields->Text);
  SetFontName(static_cast<REALobject>(run.handle()), 0, fields->FontName);
  EXPECT_EQ(bytesOf(prop(run, "Text")), "kept");
  EXPECT_EQ(prop(run, "TextLength").asInteger(), 4);
  EXPECT_EQ(bytesOf(prop(run, "FontName")), "Geneva");
  EXPECT_EQ(prop(run, "FontID").asInteger(), 3);
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
}

TEST_F(StyleDataClasses, FontIDLooksUpTheNameOfItsLow16Bits) {
  struct Case {
    int64_t id;
    std::optional<std::string> name;
  };
  const Case cases[] = {{3, "Geneva"}, {0x10003, "Geneva"}, {21, "Helvetica"}, {0, "Chicago"}, {999, std::nullopt}};
  for (const Case &c : cases) {
    Value run = newRun();
    set(run, "FontID", Value::integer(c.id));
    EXPECT_EQ(prop(run, "FontID").asInteger(), c.id) << "all 32 bits are kept";
    EXPECT_EQ(bytesOf(prop(run, "FontName")), c.name) << c.id;
    EXPECT_TRUE(prop(run, "FontAvailable").asBoolean());
    Value name = prop(run, "FontName");
    if (!name.isNil()) {
      EXPECT_EQ(name.encoding(), 0u) << "Mac Roman";
    }
  }
  // Setting it again replaces the name; the old one is released (the ledger checks).
  Value run = newRun();
  set(run, "FontID", Value::integer(20));
  set(run, "FontID", Value::integer(22));
  EXPECT_EQ(bytesOf(prop(run, "FontName")), "Courier");
}

TEST_F(StyleDataClasses, FontNameLooksUpItsNumber) {
  struct Case {
    Value name;
    int64_t id;
  };
  std::vector<Case> cases;
  cases.push_back({str("Times"), 20});
  cases.push_back({str("geneva", 0), 3});
  cases.push_back({str("Unknown Font"), 0});
  cases.push_back({str(std::string("Times\0Roman", 11)), 20});  // read up to the first zero byte
  cases.push_back({str(std::string(300, 'x')), 0});             // longer than a name can be
  for (const Case &c : cases) {
    Value run = newRun();
    set(run, "FontName", c.name);
    EXPECT_EQ(prop(run, "FontName").handle(), c.name.handle());
    EXPECT_EQ(prop(run, "FontID").asInteger(), c.id) << c.name.bytes();
    EXPECT_TRUE(prop(run, "FontAvailable").asBoolean());
  }
}

TEST_F(StyleDataClasses, NilFontNameClearsTheNumberButNotAvailability) {
  for (bool available : {false, true}) {
    Value run = newRun();
    set(run, "FontName", str("Monaco"));
    EXPECT_EQ(prop(run, "FontID").asInteger(), 4);
    set(run, "FontAvailable", Value::boolean(available));
    set(run, "FontName", Value());
    EXPECT_TRUE(prop(run, "FontName").isNil());
    EXPECT_EQ(prop(run, "FontID").asInteger(), 0);
    EXPECT_EQ(prop(run, "FontAvailable").asBoolean(), available);
  }
}

TEST_F(StyleDataClasses, FontNumbersAreSixteenBitsSignedBothWays) {
  ZKTPlatformSetFrameworksFolder(ZKT_FONT_TEST_FRAMEWORKS);
  Value run = newRun();
  set(run, "FontID", Value::integer(0x1FFFF));
  EXPECT_EQ(bytesOf(prop(run, "FontName")), "Font -1");
  set(run, "FontID", Value::integer(0x8000));
  EXPECT_EQ(bytesOf(prop(run, "FontName")), "Font -32768");
  set(run, "FontName", str("Font -5"));
  EXPECT_EQ(prop(run, "FontID").asInteger(), -5) << "sign-extended";
  set(run, "FontName", str("Font 40000"));
  EXPECT_EQ(prop(run, "FontID").asInteger(), 40000 - 65536);
}

// A name is handed to the catalogue cut to the 255 bytes a name record holds, and a name of 255
// bytes from the catalogue comes back whole.
TEST_F(StyleDataClasses, FontNamesAreCutTo255BytesAndLongNamesComeBackWhole) {
  ZKTPlatformSetFrameworksFolder(ZKT_FONT_TEST_FRAMEWORKS);
  struct Case {
    size_t length;
    int64_t received;
  };
  const Case cases[] = {{6, 6}, {254, 254}, {255, 255}, {256, 255}, {300, 255}, {4000, 255}};
  for (const Case &c : cases) {
    std::string name = "Length" + std::string(c.length - 6, 'y');
    Value run = newRun();
    set(run, "FontName", str(name));
    EXPECT_EQ(prop(run, "FontID").asInteger(), c.received) << c.length << " bytes";
    EXPECT_EQ(prop(run, "FontName").bytes(), name) << "the name itself is kept whole";
  }
  for (size_t n : {4u, 254u, 255u}) {
    Value run = newRun();
    set(run, "FontID", Value::integer(int64_t(1000 + n)));
    EXPECT_EQ(bytesOf(prop(run, "FontName")), "Long" + std::string(n - 4, 'x')) << n;
  }
}

TEST_F(StyleDataClasses, WithoutAFontCatalogueNamesAreNilAndNumbersZero) {
  TempFolder empty;
  ZKTPlatformSetFrameworksFolder(empty.path().c_str());
  Value run = newRun();
  set(run, "FontID", Value::integer(3));
  EXPECT_TRUE(prop(run, "FontName").isNil());
  EXPECT_TRUE(prop(run, "FontAvailable").asBoolean());
  set(run, "FontName", str("Geneva"));
  EXPECT_EQ(prop(run, "FontID").asInteger(), 0);
  EXPECT_TRUE(prop(run, "FontAvailable").asBoolean());
  // The catalogue is tried again and found once it is there.
  ZKTPlatformSetFrameworksFolder(nullptr);
  set(run, "FontName", str("Geneva"));
  EXPECT_EQ(prop(run, "FontID").asInteger(), 3);
}

TEST_F(StyleDataClasses, StyleIsOneBasedAndNilOutsideTheList) {
  Value list = fiveRuns();
  ASSERT_FALSE(list.isNil());
  ASSERT_EQ(prop(list, "Count").asInteger(), 5);
  for (int64_t i : {int64_t(INT32_MIN), int64_t(-1), int64_t(0), int64_t(6), int64_t(INT32_MAX)})
    EXPECT_TRUE(style(list, i).isNil()) << i;
  EXPECT_EQ(prop(style(list, 1), "TextSize").asInteger(), 1);
  EXPECT_EQ(prop(style(list, 5), "TextSize").asInteger(), 5);
}

TEST_F(StyleDataClasses, StyleGivesTheSameRunsInAnyOrder) {
  Value list = fiveRuns();
  std::vector<void *> inOrder;
  for (const Value &run : runsOf(list)) inOrder.push_back(run.handle());
  ASSERT_EQ(inOrder.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(prop(Value::retain(host.ledger(), zkthost::HandleKind::Object, inOrder[i]), "TextSize").asInteger(), int64_t(i + 1));
  const std::vector<int64_t> orders[] = {{5, 4, 3, 2, 1}, {3, 3, 1, 5, 2, 4, 2}, {4, 9, 4, 0, 5, 1}, {2, 6, 1}};
  for (const auto &order : orders) {
    for (int64_t i : order) {
      Value run = style(list, i);
      if (i < 1 || i > 5) {
        EXPECT_TRUE(run.isNil()) << i;
      } else {
        EXPECT_EQ(run.handle(), inOrder[size_t(i - 1)]) << i;
      }
    }
  }
}

// Several threads reading one handed-over list at once, in opposite orders and by strides, each
// find the run at every index: the read position the list keeps is never taken half-written.
// The host's own reference counts are not made for threads, so the threads find the nodes without
// taking references; the objects are compared by address.
TEST_F(StyleDataClasses, ThreadsReadingOneListInOppositeOrdersFindEveryRun) {
  constexpr int32_t kRuns = 300;
  std::vector<MacRecord> records;
  for (int32_t i = 0; i < kRuns; ++i) records.push_back({.start = i, .size = uint16_t(i)});
  Value list = decodeMac(str(std::string(kRuns, 'x')), MacStyles(records));
  ASSERT_FALSE(list.isNil());
  StyleDataListInstance *data = StyleDataListOf(static_cast<REALobject>(list.handle()));
  std::vector<REALobject> expected;
  for (MyListData *node = data->list; node != nullptr; node = node->next) expected.push_back(node->object);
  ASSERT_EQ(expected.size(), size_t(kRuns));

  std::atomic<int> wrong{0}, pastTheEnd{0};
  auto reader = [&](int32_t first, int32_t step) {
    for (int pass = 0; pass < 200; ++pass)
      for (int32_t i = first; i >= 0 && i < kRuns; i += step) {
        MyListData *node = StyleListNodeAt(data, i);
        if (node == nullptr || node->object != expected[size_t(i)]) ++wrong;
      }
    for (int pass = 0; pass < 50; ++pass)
      if (StyleListNodeAt(data, kRuns + pass % 3) != nullptr) ++pastTheEnd;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader, 0, 1);
  threads.emplace_back(reader, kRuns - 1, -1);
  threads.emplace_back(reader, 0, 7);
  threads.emplace_back(reader, kRuns - 1, -3);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pastTheEnd.load(), 0);
  // And through the method, afterwards, every index still gives its run.
  for (int32_t i = 1; i <= kRuns; i += 37) EXPECT_EQ(style(list, i).handle(), expected[size_t(i - 1)]) << i;
}

TEST_F(StyleDataClasses, OverwrittenCountChangesNothingElse) {
  Value list = decodeWin(str("ab"), fromHex("01 0A 02 0B"));
  ASSERT_EQ(prop(list, "Count").asInteger(), 2);
  set(list, "Count", Value::integer(10));
  EXPECT_EQ(prop(list, "Count").asInteger(), 10);
  EXPECT_TRUE(style(list, 3).isNil());
  EXPECT_EQ(prop(style(list, 2), "TextSize").asInteger(), 11);
  set(list, "Count", Value::integer(0));
  EXPECT_EQ(prop(style(list, 1), "TextSize").asInteger(), 10);
}

TEST_F(StyleDataClasses, RunOutlivesItsList) {
  Value run;
  {
    Value list = decodeWin(str("xy"), fromHex("01 0A 02 0B"));
    run = style(list, 2);
  }
  // The list and the other run are gone; this one and its text remain.
  EXPECT_EQ(bytesOf(prop(run, "Text")), "y");
  EXPECT_TRUE(prop(run, "Italic").asBoolean());
  EXPECT_EQ(host.leaks().size(), 2u) << host.ledgerReport();
  run = Value();
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

TEST_F(StyleDataClasses, DroppingAListReleasesEveryRunAndItsStrings) {
  {
    Value list = decodeMac(str("Hello World"), MacStyles({{.start = 0, .font = 3}, {.start = 5, .font = 4}}));
    ASSERT_EQ(prop(list, "Count").asInteger(), 2);
    EXPECT_EQ(host.leaks().size(), 7u) << "the list, two runs, two texts, two font names";
  }
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

// --- The list underneath.

class StyleList : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  REALobject obj(const Value &v) { return static_cast<REALobject>(v.handle()); }
  uintptr_t refs(const Value &v) { return static_cast<const uintptr_t *>(v.handle())[0]; }
};

TEST_F(StyleList, AppendGetAndFree) {
  Value a = host.newObject("Object"), b = host.newObject("Object"), c = host.newObject("Object");
  MyListData *list = nullptr;
  EXPECT_FALSE(MyListAppend(list, nullptr));
  EXPECT_EQ(list, nullptr) << "a nil object changes nothing";
  EXPECT_EQ(MyListGet(list, 0), nullptr);

  ASSERT_TRUE(MyListAppend(list, obj(a)));
  MyListEnd end;  // not known: found by walking
  ASSERT_TRUE(MyListAppend(list, end, obj(b)));
  ASSERT_TRUE(MyListAppend(list, end, obj(c)));  // kept: appended after it
  EXPECT_FALSE(MyListAppend(list, end, nullptr));
  EXPECT_EQ(end.last->object, obj(c));
  EXPECT_EQ(end.length, 3);
  EXPECT_EQ(refs(a), 2u);
  EXPECT_EQ(refs(c), 2u);

  const Value *expected[] = {&a, &b, &c};
  for (int32_t i = 0; i < 3; ++i) {
    REALobject got = MyListGet(list, i);
    EXPECT_EQ(got, obj(*expected[i])) << i;
    EXPECT_EQ(refs(*expected[i]), 3u) << "a reference for the caller";
    REALUnlockObject(got);
  }
  EXPECT_EQ(MyListGet(list, -1), nullptr);
  EXPECT_EQ(MyListGet(list, 3), nullptr);
  EXPECT_EQ(MyListNodeAfter(list, 2), end.last);
  EXPECT_EQ(MyListNodeAfter(list, 3), nullptr);

  MyListFree(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(refs(a), 1u);
  EXPECT_EQ(refs(b), 1u);
  EXPECT_EQ(refs(c), 1u);
  MyListFree(list);  // an empty list: nothing happens
}

// Lists of one node to several blocks' worth, each length around a block's end, built with the
// end kept and with the end found by walking: every object in order, one reference per node, and
// every block given back whole (the sanitizer builds report a block freed twice, a node freed
// alone or a block left behind).
TEST_F(StyleList, ListsAcrossBlocks) {
  std::vector<Value> objects;
  for (int32_t i = 0; i < 3 * kMyListNodesPerBlock + 2; ++i) objects.push_back(host.newObject("Object"));
  const int32_t lengths[] = {1, kMyListNodesPerBlock - 1, kMyListNodesPerBlock, kMyListNodesPerBlock + 1,
                             2 * kMyListNodesPerBlock, 3 * kMyListNodesPerBlock + 2};
  for (bool walking : {false, true}) {
    for (int32_t length : lengths) {
      MyListData *list = nullptr;
      MyListEnd end;
      for (int32_t i = 0; i < length; ++i) {
        if (walking) end = MyListEnd();
        ASSERT_TRUE(MyListAppend(list, end, obj(objects[size_t(i)])));
      }
      EXPECT_EQ(end.length, length);
      int32_t i = 0;
      for (MyListData *node = list; node != nullptr; node = node->next, ++i) {
        ASSERT_LT(i, length);
        EXPECT_EQ(node->object, obj(objects[size_t(i)])) << length << " nodes, node " << i;
        EXPECT_EQ(refs(objects[size_t(i)]), 2u);
      }
      EXPECT_EQ(i, length);
      EXPECT_EQ(MyListNodeAfter(list, length - 1), end.last);
      MyListFree(list);
      EXPECT_EQ(list, nullptr);
      for (const Value &o : objects) ASSERT_EQ(refs(o), 1u) << length << " nodes freed";
    }
  }
}
