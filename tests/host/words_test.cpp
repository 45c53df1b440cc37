// Values as words: every value a word can give, written and read back by its declared type, is
// the same value; numbers read and write the same under a locale whose decimal separator is a
// comma; script lines quote what a script's reading of a line would change.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/types.h"
#include "host/words/hex.h"
#include "host/words/words.h"
#include "tests/support/command.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

namespace {

TypeRef typeOf(BaseType base) { return TypeRef{base, "", false}; }

class Words : public HostTest {
 protected:
  // What a value holds, written out so that two values compare as text: its kind and its
  // contents, a double by its bits (so that -0 and 0 differ), a boxed variant by what it holds.
  std::string contents(const Value &v) {
    using T = Value::Type;
    if (v.isNil()) return "nil";
    switch (v.type()) {
      case T::Integer: return "integer " + std::to_string(v.asInteger());
      case T::Color: return "color " + std::to_string(v.asInteger());
      case T::Boolean: return v.asBoolean() ? "true" : "false";
      case T::Double: {
        const double d = v.asDouble();
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return "double " + std::to_string(bits);
      }
      case T::String: return "string " + std::to_string(v.encoding()) + " " + toHex(v.bytes());
      case T::MemoryBlock: return "memoryblock " + toHex(v.blockBytes());
      case T::Object: {
        if (auto path = folderItemPath(host, v.handle())) return "folderitem " + toHex(*path);
        if (host.classOf(v.handle()) == host.registry().variantClass()) {
          return contents(host.builtinProperty(v, "value"));
        }
        return "object";
      }
      default: return "other";
    }
  }
};

struct Sample {
  BaseType type;
  Value value;
};

}  // namespace

// Every declared type has values that words give, and each of them comes back from its word as
// itself: the bounds of each whole-number type, the extremes of the real ones, bytes that are
// not text, paths with blanks and quotes.
TEST_F(Words, EveryValueAWordGivesComesBackFromItsWord) {
  TempFolder folder;
  const std::string uncommon = folder / "it's \"quoted\" and\tblank";
  const std::vector<Sample> samples = {
      {BaseType::String, Value()},
      {BaseType::String, host.string("", kEncodingUTF8)},
      {BaseType::String, host.string("plain text", kEncodingUTF8)},
      {BaseType::String, host.string(std::string("\xff\x00'\" $x", 7), kEncodingNone)},
      {BaseType::String, host.string(std::string("H\0i\0", 4), kEncodingUTF16)},
      {BaseType::String, host.string("tag", 0xFFFFFFFFu)},
      {BaseType::Integer, Value::integer(INT32_MIN)},
      {BaseType::Integer, Value::integer(-1)},
      {BaseType::Integer, Value::integer(INT32_MAX)},
      {BaseType::UInt32, Value::integer(0)},
      {BaseType::UInt32, Value::integer(UINT32_MAX)},
      {BaseType::Int64, Value::integer(INT64_MIN)},
      {BaseType::Int64, Value::integer(INT64_MAX)},
      {BaseType::Boolean, Value::boolean(true)},
      {BaseType::Boolean, Value::boolean(false)},
      {BaseType::Double, Value::number(0.0)},
      {BaseType::Double, Value::number(-0.0)},
      {BaseType::Double, Value::number(0.1)},
      {BaseType::Double, Value::number(1.0 / 3)},
      {BaseType::Double, Value::number(-DBL_MAX)},
      {BaseType::Double, Value::number(DBL_MIN)},
      {BaseType::Double, Value::number(DBL_TRUE_MIN)},
      {BaseType::Double, Value::number(1e22)},
      {BaseType::Single, Value::number(double(FLT_MAX))},
      {BaseType::Single, Value::number(double(FLT_TRUE_MIN))},
      {BaseType::Single, Value::number(double(0.1f))},
      {BaseType::Color, Value::color(0)},
      {BaseType::Color, Value::color(0xFFFFFFFFu)},
      {BaseType::Object, Value()},
      {BaseType::Variant, Value()},
      {BaseType::Variant, Value::integer(INT32_MIN)},
      {BaseType::Variant, Value::number(2.0)},
      {BaseType::Variant, Value::number(-1.25e-300)},
      {BaseType::Variant, host.string("two words", kEncodingUTF8)},
      {BaseType::Variant, host.boxVariant(Value::integer(7))},
      {BaseType::Variant, host.boxVariant(Value::number(0.5))},
      {BaseType::Variant, host.boxVariant(host.string("boxed", kEncodingUTF8))},
      {BaseType::FolderItem, Value()},
      {BaseType::FolderItem, makeFolderItem(host, "/")},
      {BaseType::FolderItem, makeFolderItem(host, uncommon)},
      {BaseType::FolderItem, makeFolderItem(host, folder / "not\xff-utf8")},
      {BaseType::MemoryBlock, Value()},
      {BaseType::MemoryBlock, host.memoryBlock("")},
      {BaseType::MemoryBlock, host.memoryBlock(std::string("\x00\x01\xfe\xff", 4))},
      {BaseType::Ptr, Value::integer(INTPTR_MIN)},
      {BaseType::Ptr, Value::integer(0)},
      {BaseType::Ptr, Value::integer(INTPTR_MAX)},
      {BaseType::Class, Value()},
  };
  std::vector<int> covered(size_t(BaseType::Class) + 1);
  for (const Sample &s : samples) {
    const TypeRef type = typeOf(s.type);
    const std::string name(typeFacts(s.type).description);
    const std::string was = contents(s.value);
    std::optional<std::string> word = writeArgument(host, s.value, type);
    ASSERT_TRUE(word.has_value()) << name << ": " << was;
    Value back;
    std::string error;
    ASSERT_TRUE(readArgument(host, *word, type, &back, &error)) << name << ": " << *word << ": " << error;
    EXPECT_EQ(contents(back), was) << name << ": " << *word;
    ++covered[size_t(s.type)];
  }
  for (size_t t = 0; t < covered.size(); ++t)
    EXPECT_GT(covered[t], 0) << "no value of " << typeFacts(BaseType(t)).description << " was tried";
  // Arrays of every type are given as nil only.
  Value back = Value::integer(1);
  std::string error;
  ASSERT_EQ(writeArgument(host, Value(), TypeRef{BaseType::Integer, "", true}), "nil");
  ASSERT_TRUE(readArgument(host, "nil", TypeRef{BaseType::Integer, "", true}, &back, &error)) << error;
  EXPECT_TRUE(back.isNil());
}

// A value that no word gives back has no word, rather than one that reads as something else.
TEST_F(Words, AValueNoWordGivesBackHasNone) {
  const std::vector<Sample> none = {
      {BaseType::Double, Value::number(std::nan(""))},
      {BaseType::Double, Value::number(HUGE_VAL)},
      {BaseType::Single, Value::number(-HUGE_VAL)},
      {BaseType::Single, Value::number(1e300)},   // no Single holds it
      {BaseType::Single, Value::number(1e-300)},  // it would vanish in a Single
      {BaseType::Integer, Value::integer(int64_t(INT32_MAX) + 1)},
      {BaseType::UInt32, Value::integer(-1)},
      {BaseType::Integer, Value::number(1.0)},  // a Double is no Integer
      {BaseType::Color, Value::integer(5)},     // nor is an Integer a Color
      {BaseType::Boolean, Value::integer(1)},
      {BaseType::String, host.memoryBlock("x")},
      {BaseType::Variant, Value::integer(int64_t(INT32_MAX) + 1)},  // read back as an Integer, it does not fit
      {BaseType::Variant, Value::boolean(true)},
      {BaseType::Variant, host.string("12", kEncodingUTF8)},  // read back as a number
      {BaseType::Variant, host.string("nil", kEncodingUTF8)},
      {BaseType::Variant, host.string("int:1,2", kEncodingUTF8)},
      {BaseType::Variant, host.string("latin", kEncodingISOLatin1)},  // read back as UTF-8
      {BaseType::Object, host.newObject("RuntimeException")},  // a word makes a new object
      {BaseType::Integer, host.newArray(ArrayElement::Integer, {Value::integer(1)})},
  };
  for (const Sample &s : none)
    EXPECT_EQ(writeArgument(host, s.value, typeOf(s.type)), std::nullopt)
        << typeFacts(s.type).description << ": " << contents(s.value);
  EXPECT_EQ(writeArgument(host, host.newArray(ArrayElement::Integer, {}), TypeRef{BaseType::Integer, "", true}),
            std::nullopt);
}

// The host's numbers do not follow the locale: under one whose decimal separator is a comma,
// numbers are still read and written with a point, and a comma is no part of a number.
TEST_F(Words, NumbersIgnoreTheLocale) {
  setenv("LOCPATH", ZKT_TEST_LOCALES, 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the test locale was not made";
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  struct Case {
    const char *word;
    double value;
    const char *written;
  };
  const Case cases[] = {
      {"1.5", 1.5, "1.5"}, {"0.5", 0.5, "0.5"}, {"-2.25e3", -2250, "-2250"}, {"+.125", 0.125, "0.125"},
      {"1e-5", 1e-5, "1.0000000000000001e-05"},
  };
  for (const Case &c : cases) {
    Value v;
    std::string error;
    ASSERT_TRUE(readArgument(host, c.word, typeOf(BaseType::Double), &v, &error)) << c.word << ": " << error;
    EXPECT_EQ(v.asDouble(), c.value) << c.word;
    EXPECT_EQ(realNumberText(v.asDouble()), c.written) << c.word;
  }
  for (const char *word : {"1,5", "0,5", "1.5,0"}) {
    Value v;
    std::string error;
    EXPECT_FALSE(readArgument(host, word, typeOf(BaseType::Double), &v, &error)) << word;
    EXPECT_EQ(error, std::string("not a number: ") + word);
  }
  EXPECT_EQ(shortestNumberText(2012.5), "2012.5");
  setlocale(LC_ALL, "C");
}

// Decimal numbers beyond the doubles' range either way are told apart, and only decimal notation
// is a number.
TEST_F(Words, DecimalNumbersBeyondTheDoublesAreTooLargeOrTooSmall) {
  struct Case {
    const char *text;
    bool number, tooLarge, tooSmall;
  };
  const Case cases[] = {
      {"1e309", true, true, false},  {"-1e309", true, true, false}, {"1e-400", true, false, true},
      {"0.000e-999999999999", true, false, false}, {"1234567e-329", true, false, false}, {"9e-330", true, false, true},
      {"1.", true, false, false},    {".5", true, false, false},    {"5e", false, false, false},
      {".", false, false, false},    {"0x10", false, false, false}, {"inf", false, false, false},
      {"nan", false, false, false},  {"1 ", false, false, false},   {"", false, false, false},
  };
  for (const Case &c : cases) {
    auto n = readDecimalNumber(c.text);
    ASSERT_EQ(n.has_value(), c.number) << c.text;
    if (!n) continue;
    EXPECT_EQ(n->tooLarge, c.tooLarge) << c.text;
    EXPECT_EQ(n->tooSmall, c.tooSmall) << c.text;
  }
}

// A script line quotes each word so that the line's reading gives it back, and says when it cannot.
TEST(ScriptLines, WordsAreQuotedWhereTheScriptWouldChangeThem) {
  struct Case {
    std::vector<std::string> words;
    const char *line;
    bool exact;
  };
  const Case cases[] = {
      {{"1.5", "hex@134217984:6869", "/a/b"}, "NameZKT 1.5 hex@134217984:6869 /a/b", true},
      {{"a b", "", "$x", "it's"}, "NameZKT 'a b' '' '$x' 'it'\"'\"'s'", true},
      {{"say \"hi\"", "'"}, "NameZKT 'say \"hi\"' \"'\"", true},
      {{"x$"}, "NameZKT x$", true},
      {{"="}, "NameZKT =", false},
      {{"a\nb"}, "NameZKT a\nb", false},
  };
  for (const Case &c : cases) {
    bool exact = !c.exact;
    EXPECT_EQ(scriptLine("NameZKT", c.words, &exact), c.line);
    EXPECT_EQ(exact, c.exact) << c.line;
  }
  for (const char *name : {"set", "$v.Method", "# note", "(Cls method) Name", ""}) {
    bool exact = true;
    scriptLine(name, {"1"}, &exact);
    EXPECT_FALSE(exact) << name;
  }
}

// What zkthost run reads from a line written so is each word as it was.
TEST(ScriptLines, ZkthostReadsTheWordsBack) {
  TempFolder folder;
  // (An empty word is quoted as '' above; the plug-in answers an empty string with nil.)
  const std::vector<std::string> words = {"a b", "$x", "it's", "say \"hi\"", "'\"'", "\t#", "#", "set"};
  std::string script;
  for (const std::string &w : words) {
    bool exact = false;
    script += scriptLine("CloneStringZKT", {w}, &exact) + "\n";
    ASSERT_TRUE(exact) << w;
  }
  const std::string file = folder.file("script", script);
  CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + ZKT_PLUGIN_MODULE + " run --json " + file);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  size_t at = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string expected = "{\"line\": " + std::to_string(i + 1) + ", \"result\": {\"encoding\": 134217984, \"hex\": \"" +
                                 toHex(words[i]) + "\"";
    const size_t found = r.out.find(expected, at);
    ASSERT_NE(found, std::string::npos) << words[i] << "\n" << r.out;
    at = found + 1;
  }
}
