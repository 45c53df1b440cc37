/*
 * Checks the parser that turns declaration text into a Declaration, along with describe, typeName,
 * requiredCount and equalsIgnoreCase. One table pairs valid texts with a Declaration built by
 * hand, the count of required arguments and the canonical text. Four tests walk that table: two
 * compare exact results, and two cut or corrupt the texts and ask only that the outcome is well
 * formed. A second table pairs malformed texts with the place the diagnostic must name. Offsets
 * count bytes from zero, while the columns inside messages count from one.
 */
#include "host/registration/declaration.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zkthost {
namespace {

// The class name stays empty because the base alone identifies a built-in type. Int32 and Integer
// therefore share one expected value, builtIn(B::Integer).
TypeRef builtIn(BaseType base, bool isArray = false) { return TypeRef{base, "", isArray}; }
// The spelling is kept as given, so a row must repeat the letter case of its text: the K row
// expects "myClass" for the parameter and "MYCLASS" for the result.
TypeRef cls(std::string name, bool isArray = false) {
  return TypeRef{BaseType::Class, std::move(name), isArray};
}
// The false is the by-reference flag that byRef sets to true. Leaving out def gives a parameter
// without a default, which makes it and those before it count as required.
Parameter param(std::string name, TypeRef type, std::optional<DefaultValue> def = std::nullopt) {
  return Parameter{std::move(name), false, std::move(type), std::move(def)};
}
// Takes no default because the grammar allows none here: "Foo(byref a as integer = 1)" is rejected
// at offset 23, the position of the equals sign.
Parameter byRef(std::string name, TypeRef type) {
  return Parameter{std::move(name), true, std::move(type), std::nullopt};
}
// A default that is present and holds the literal nil. It differs from std::nullopt, which means
// that the parameter has no default at all.
DefaultValue nil() { return DefaultValue{std::monostate{}}; }
// Serves integer, uint32, int64 and color defaults alike. Signed 64 bits hold both extremes the
// rows use, 4294967295 for a uint32 and -9223372036854775808 for an int64.
DefaultValue integer(int64_t v) { return DefaultValue{v}; }
// Double and single defaults share this form. A single is rounded to float and then widened, so
// 0.1 is expected as double(0.1f), which prints as 0.10000000149011612.
DefaultValue real(double v) { return DefaultValue{v}; }
DefaultValue boolean(bool v) { return DefaultValue{v}; }
// Taking a std::string turns a literal such as "/" into a string before the default is built. A
// bare character pointer could also convert to bool, which is a kind of default too.
DefaultValue text(std::string v) { return DefaultValue{std::move(v)}; }

// The expected Declaration is written out by hand and not taken from the parser, so a mistake
// shared by parseDeclaration and describe cannot cancel itself out.
struct ValidCase {
  std::string text;
  Declaration expected;
  // Arguments a call cannot leave out. It can exceed the number of parameters without a default:
  // Mixed needs 2 because b has none, although a before it does.
  std::size_t required;
  // The exact text describe must give. It may differ from the input in spacing, keyword case and
  // the form of literals: "Foo()" becomes "Foo", and &hFFFFFFFF for an integer becomes -1.
  std::string canonical;
};

// A row added here is parsed as it stands, read back from its canonical form, cut at each length
// and corrupted byte by byte. The corruption test parses a text once or more for each byte and
// replacement, so long rows cost the most time.
std::vector<ValidCase> validCases() {
  using B = BaseType;
  // Hexadecimal defaults are read as bit patterns of the type's width, decimal ones as plain
  // values. So &hFFFFFFFF is -1 for an integer and 4294967295 for a uint32, while decimal
  // 2147483648 is refused for an integer. A color is written back in decimal: &h00FF8000 is 255 *
  // 65536 + 128 * 256 = 16744448.
  return {
      {"GetVariantArrayUboundZKT(v as variant) as integer",
       {"GetVariantArrayUboundZKT", {param("v", builtIn(B::Variant))}, builtIn(B::Integer)},
       1,
       "GetVariantArrayUboundZKT(v as variant) as integer"},
      {"SetEncodingOfStringZKT(s as string, encoding as UInt32)",
       {"SetEncodingOfStringZKT",
        {param("s", builtIn(B::String)), param("encoding", builtIn(B::UInt32))},
        std::nullopt},
       2,
       "SetEncodingOfStringZKT(s as string, encoding as uint32)"},
      {"MemoryBlockToStringWithLengthZKT(s as memoryblock,len as integer) as string",
       {"MemoryBlockToStringWithLengthZKT",
        {param("s", builtIn(B::MemoryBlock)), param("len", builtIn(B::Integer))},
        builtIn(B::String)},
       2,
       "MemoryBlockToStringWithLengthZKT(s as memoryblock, len as integer) as string"},
      {"ReturnErrPtrZKT as Integer",
       {"ReturnErrPtrZKT", {}, builtIn(B::Integer)},
       0,
       "ReturnErrPtrZKT as integer"},
      {"ShowCursorZKT", {"ShowCursorZKT", {}, std::nullopt}, 0, "ShowCursorZKT"},
      {"BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()",
       {"BacktraceZKT",
        {param("MaxFrames", builtIn(B::Integer), integer(0)),
         param("skip", builtIn(B::Integer), integer(2))},
        builtIn(B::String, true)},
       0,
       "BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()"},
      {"DisplayPathZKT(delimiter as string = \"/\") as string",
       {"DisplayPathZKT", {param("delimiter", builtIn(B::String), text("/"))}, builtIn(B::String)},
       0,
       "DisplayPathZKT(delimiter as string = \"/\") as string"},
      {"FSRefNameZKT(byref name as string) as memoryblock",
       {"FSRefNameZKT", {byRef("name", builtIn(B::String))}, builtIn(B::MemoryBlock)},
       1,
       "FSRefNameZKT(byref name as string) as memoryblock"},
      {"DecompileMacStyleDataZKT(text as string, styles as string) as StyleDataListZKT",
       {"DecompileMacStyleDataZKT",
        {param("text", builtIn(B::String)), param("styles", builtIn(B::String))},
        cls("StyleDataListZKT")},
       2,
       "DecompileMacStyleDataZKT(text as string, styles as string) as StyleDataListZKT"},
      {"Style(index as integer) as StyleDataZKT",
       {"Style", {param("index", builtIn(B::Integer))}, cls("StyleDataZKT")},
       1,
       "Style(index as integer) as StyleDataZKT"},
      {"AttachConsole(ProcessID as integer = -1) as integer",
       {"AttachConsole", {param("ProcessID", builtIn(B::Integer), integer(-1))}, builtIn(B::Integer)},
       0,
       "AttachConsole(ProcessID as integer = -1) as integer"},
      {"LenB( s as string ) as integer",
       {"LenB", {param("s", builtIn(B::String))}, builtIn(B::Integer)},
       1,
       "LenB(s as string) as integer"},
      {"VarType(value As Variant) As Int32",
       {"VarType", {param("value", builtIn(B::Variant))}, builtIn(B::Integer)},
       1,
       "VarType(value as variant) as integer"},
      {"NewFolderItemFSSpecZKT(fsspec as memoryblock) as FolderItem",
       {"NewFolderItemFSSpecZKT", {param("fsspec", builtIn(B::MemoryBlock))}, builtIn(B::FolderItem)},
       1,
       "NewFolderItemFSSpecZKT(fsspec as memoryblock) as folderitem"},
      {"ReadDouble(byref value as double) as integer",
       {"ReadDouble", {byRef("value", builtIn(B::Double))}, builtIn(B::Integer)},
       1,
       "ReadDouble(byref value as double) as integer"},

      // Empty parentheses, odd spacing, keyword case, byval.
      {"Foo()", {"Foo", {}, std::nullopt}, 0, "Foo"},
      {" \tFoo ( ByVal a As INTEGER , BYREF b AS Boolean )AS Color\n",
       {"Foo", {param("a", builtIn(B::Integer)), byRef("b", builtIn(B::Boolean))}, builtIn(B::Color)},
       2,
       "Foo(a as integer, byref b as boolean) as color"},
      {"_f_1(_a2 as int64, p as PTR, o as Object, s as single)",
       {"_f_1",
        {param("_a2", builtIn(B::Int64)), param("p", builtIn(B::Ptr)),
         param("o", builtIn(B::Object)), param("s", builtIn(B::Single))},
        std::nullopt},
       4,
       "_f_1(_a2 as int64, p as ptr, o as object, s as single)"},
      // A class name keeps its spelling; one that merely starts like a keyword is still a name.
      {"K(x as myClass, asx as integer) as MYCLASS()",
       {"K", {param("x", cls("myClass")), param("asx", builtIn(B::Integer))}, cls("MYCLASS", true)},
       2,
       "K(x as myClass, asx as integer) as MYCLASS()"},
      // Both spellings of an array parameter.
      {"A(values() as integer, names as string())",
       {"A", {param("values", builtIn(B::Integer, true)), param("names", builtIn(B::String, true))},
        std::nullopt},
       2,
       "A(values as integer(), names as string())"},
      // A default followed by a required parameter: both must still be passed.
      {"Mixed(a as integer = 1, b as string)",
       {"Mixed", {param("a", builtIn(B::Integer), integer(1)), param("b", builtIn(B::String))},
        std::nullopt},
       2,
       "Mixed(a as integer = 1, b as string)"},
      {"H(a as integer = &hFFFFFFFF, b as uint32 = &HFFFFFFFF, c as int64 = &h8000000000000000, "
       "d as color = &h00FF8000, e as integer = -2147483648, f as int64 = -9223372036854775808, "
       "g as uint32 = 4294967295)",
       {"H",
        {param("a", builtIn(B::Integer), integer(-1)),
         param("b", builtIn(B::UInt32), integer(4294967295)),
         param("c", builtIn(B::Int64), integer(std::numeric_limits<int64_t>::min())),
         param("d", builtIn(B::Color), integer(0xFF8000)),
         param("e", builtIn(B::Integer), integer(std::numeric_limits<int32_t>::min())),
         param("f", builtIn(B::Int64), integer(std::numeric_limits<int64_t>::min())),
         param("g", builtIn(B::UInt32), integer(4294967295))},
        std::nullopt},
       0,
       "H(a as integer = -1, b as uint32 = 4294967295, c as int64 = -9223372036854775808, "
       "d as color = 16744448, e as integer = -2147483648, f as int64 = -9223372036854775808, "
       "g as uint32 = 4294967295)"},
      {"D(a as double = 1, b as single = 0.1, c as double = -0.25, d as double = 2e3, "
       "e as double = 1.5E-3)",
       {"D",
        {param("a", builtIn(B::Double), real(1.0)),
         param("b", builtIn(B::Single), real(double(0.1f))),
         param("c", builtIn(B::Double), real(-0.25)), param("d", builtIn(B::Double), real(2000.0)),
         param("e", builtIn(B::Double), real(0.0015))},
        std::nullopt},
       0,
       "D(a as double = 1.0, b as single = 0.10000000149011612, c as double = -0.25, "
       "d as double = 2000.0, e as double = 0.0015)"},
      // FLT_MAX as usually written rounds to FLT_MAX; the smallest subnormal float is a Single too.
      {"F(a as single = 3.4028235e38, b as single = -3.4028235e38, c as single = 1.5e-45, d as single = 0)",
       {"F",
        {param("a", builtIn(B::Single), real(double(FLT_MAX))),
         param("b", builtIn(B::Single), real(-double(FLT_MAX))),
         param("c", builtIn(B::Single), real(double(FLT_TRUE_MIN))), param("d", builtIn(B::Single), real(0.0))},
        std::nullopt},
       0,
       "F(a as single = 3.4028234663852886e+38, b as single = -3.4028234663852886e+38, "
       "c as single = 1.401298464324817e-45, d as single = 0.0)"},
      {"S(a as string = \"say \"\"hi\"\"\", b as string = \"\", c as string = nil, "
       "d as string = \"a,b) as x\")",
       {"S",
        {param("a", builtIn(B::String), text("say \"hi\"")),
         param("b", builtIn(B::String), text("")), param("c", builtIn(B::String), nil()),
         param("d", builtIn(B::String), text("a,b) as x"))},
        std::nullopt},
       0,
       "S(a as string = \"say \"\"hi\"\"\", b as string = \"\", c as string = nil, "
       "d as string = \"a,b) as x\")"},
      {"B(a as boolean = TRUE, b as boolean = false)",
       {"B", {param("a", builtIn(B::Boolean), boolean(true)),
              param("b", builtIn(B::Boolean), boolean(false))},
        std::nullopt},
       0,
       "B(a as boolean = true, b as boolean = false)"},
      {"N(a as object = nil, b as folderitem = Nil, c as memoryblock = NIL, d as Picture = nil, "
       "e as integer() = nil, f as ptr = nil)",
       {"N",
        {param("a", builtIn(B::Object), nil()), param("b", builtIn(B::FolderItem), nil()),
         param("c", builtIn(B::MemoryBlock), nil()), param("d", cls("Picture"), nil()),
         param("e", builtIn(B::Integer, true), nil()), param("f", builtIn(B::Ptr), nil())},
        std::nullopt},
       0,
       "N(a as object = nil, b as folderitem = nil, c as memoryblock = nil, d as Picture = nil, "
       "e as integer() = nil, f as ptr = nil)"},
      // A variant keeps the literal's own kind, so 1.0 must not come back as the integer 1.
      {"V(a as variant = 1, b as variant = 1.0, c as variant = \"x\", d as variant = true, "
       "e as variant = nil)",
       {"V",
        {param("a", builtIn(B::Variant), integer(1)), param("b", builtIn(B::Variant), real(1.0)),
         param("c", builtIn(B::Variant), text("x")),
         param("d", builtIn(B::Variant), boolean(true)), param("e", builtIn(B::Variant), nil())},
        std::nullopt},
       0,
       "V(a as variant = 1, b as variant = 1.0, c as variant = \"x\", d as variant = true, "
       "e as variant = nil)"},
  };
}

// Compares the parsed structure as well as its printed form. The structure shows that the text was
// understood, and the printed form pins spacing, keyword case and number format.
TEST(DeclarationTest, ParsesValidDeclarations) {
  for (const ValidCase &c : validCases()) {
    // The rows share the assertions below, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    ParseResult r = parseDeclaration(c.text);
    // Has to be an ASSERT because the lines after it dereference the declaration. It leaves the
    // whole test, so the rows after a failing one are not tried.
    ASSERT_TRUE(r.declaration) << r.error;
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(*r.declaration, c.expected) << describe(*r.declaration);
    EXPECT_EQ(r.declaration->requiredCount(), c.required);
    EXPECT_EQ(describe(*r.declaration), c.canonical);
  }
}

// Together with the test before it this closes the round trip: describe gives the canonical text
// there, and here that text yields the same Declaration. A printed form that loses something shows
// up here, for instance a variant default 1.0 written as 1, which would read back as an integer.
TEST(DeclarationTest, CanonicalFormParsesBackToTheSameDeclaration) {
  for (const ValidCase &c : validCases()) {
    SCOPED_TRACE(c.text);
    ParseResult again = parseDeclaration(c.canonical);
    ASSERT_TRUE(again.declaration) << again.error;
    EXPECT_EQ(*again.declaration, c.expected);
  }
}

struct MalformedCase {
  std::string text;
  // Counts bytes from zero and may equal the length of the text when the input ends too early:
  // "Foo(" has 4 bytes and expects 4.
  std::size_t offset;  // where the diagnostic must point
};

// A bad default is reported at its first character, even when the fault lies further in: "12abc"
// and the unterminated "abc both point at their start. A repeated name points at the second one,
// and names are compared without regard to case, so A clashes with a. Numbers that would overflow
// or round to zero are refused too: 1e-46 is too small for a single, while 1.5e-45 in the valid
// table still rounds to the smallest one.
TEST(DeclarationTest, RejectsMalformedDeclarations) {
  // Texts with an embedded zero byte are built with an explicit length, since a plain literal
  // would end at that byte. The length must match: "Foo(a as", the zero byte and " integer)" make
  // 8 + 1 + 9 = 18.
  const std::vector<MalformedCase> cases = {
      {"", 0},
      {"   ", 3},
      {std::string("\0\x01\xff", 3), 0},
      {std::string("Foo(a as\0 integer)", 18), 8},
      {"Foo(", 4},
      {"Foo(a)", 5},
      {"Foo(a as)", 8},
      {"Foo(a as integer", 16},
      {"Foo(,)", 4},
      {"Foo(a as integer,)", 17},
      {"Foo(a as integer b as integer)", 17},
      {"Foo)", 3},
      {"Foo(a as integer))", 17},
      {"Foo as", 6},
      {"Foo as integer as string", 15},
      {"1Foo", 0},
      {"as", 0},
      {"Foo.Bar", 3},
      {"F\xc3\xbc\xc3\xbc", 1},
      {"Foo(byref as integer)", 10},
      {"Foo(true as integer)", 4},
      {"Foo(a as nil)", 9},
      {"Foo(a b)", 6},
      {"Foo() as string() extra", 18},
      {"Foo() as string()x", 17},
      {"Foo() as string(x)", 16},
      {"Foo(a as integer()())", 18},
      {"Foo(a() as integer())", 11},
      {"Foo(a( as integer)", 7},
      {"Foo(a as integer, A as string)", 18},
      {"Foo(x as integer = )", 19},
      {"Foo(a as integer = \"x\")", 19},
      {"Foo(byref a as integer = 1)", 23},
      {"Foo(a as string = \"abc)", 18},
      {"Foo(a as string = \"abc\"\")", 18},
      {"Foo(a as integer = 1 2)", 21},
      {"Foo(a as integer = -)", 19},
      {"Foo(a as integer = 12abc)", 19},
      {"Foo(a as double = 1.)", 18},
      {"Foo(a as double = 1.2.3)", 18},
      {"Foo(a as double = .5)", 18},
      {"Foo(a as double = 1e999)", 18},
      {"Foo(a as double = \"1\")", 18},
      {"Foo(a as integer = &hG)", 19},
      {"Foo(a as integer = &)", 19},
      {"Foo(a as integer = -&h1)", 19},
      {"Foo(a as integer = 2147483648)", 19},
      {"Foo(a as integer = -2147483649)", 19},
      {"Foo(a as integer = &h100000000)", 19},
      {"Foo(a as uint32 = -1)", 18},
      {"Foo(a as color = -1)", 17},
      {"Foo(a as int64 = 9223372036854775808)", 17},
      {"Foo(a as int64 = &h10000000000000000)", 17},
      {"Foo(a as single = 1e39)", 18},
      {"Foo(a as single = 3.4028236e38)", 18},
      {"Foo(a as single = 1e-46)", 18},
      {"Foo(a as single = -1e-46)", 18},
      {"Foo(a as double = 1e-400)", 18},
      {"Foo(a as uint32 = &h100000000)", 18},
      {"Foo(a as color = &h100000000)", 17},
      {"Foo(a as integer = 1.5)", 19},
      {"Foo(a as integer = true)", 19},
      {"Foo(a as integer = nil)", 19},
      {"Foo(a as boolean = 1)", 19},
      {"Foo(a as boolean = \"true\")", 19},
      {"Foo(a as string = 1)", 18},
      {"Foo(a as string = false)", 18},
      {"Foo(a as object = 0)", 18},
      {"Foo(a as Picture = \"\")", 19},
      {"Foo(a as integer() = 0)", 21},
      {"Foo(a as string() = \"\")", 20},
      {"Foo(a as integer = b)", 19},
  };
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE(c.text);
    ParseResult r = parseDeclaration(c.text);
    // The message is evaluated only when the expectation fails, which is when there is a
    // declaration to dereference.
    EXPECT_FALSE(r.declaration) << describe(*r.declaration);
    EXPECT_EQ(r.errorOffset, c.offset) << r.error;
    // Finding the prefix at position 0 means that the message starts with it. The column is the
    // offset plus one, so offset 16 must read "column 17: ". The rest of the wording is left open
    // here, and the next test pins it for a few texts.
    EXPECT_EQ(r.error.rfind("column " + std::to_string(c.offset + 1) + ": ", 0), 0u) << r.error;
  }
}

// Fixes whole messages, one for each of several kinds of fault, so a change of wording in the
// parser has to be made here as well.
TEST(DeclarationTest, DiagnosticSaysWhatWasExpectedAndFound) {
  // The text is 16 bytes long, so its end is column 17, one past the last character.
  EXPECT_EQ(parseDeclaration("Foo(a as integer").error,
            "column 17: expected ',' or ')', found end of text");
  EXPECT_EQ(parseDeclaration("Foo(a)").error, "column 6: expected 'as', found ')'");
  EXPECT_EQ(parseDeclaration("Foo(a as integer, A as string)").error,
            "column 19: duplicate parameter name 'A'");
  // The column is that of the opening quote, at offset 18, and not the end of the text where the
  // missing quote was noticed.
  EXPECT_EQ(parseDeclaration("Foo(a as string = \"abc)").error,
            "column 19: expected a default value (unterminated string)");
  EXPECT_EQ(parseDeclaration("Foo(a as boolean = 1)").error,
            "column 20: a default for boolean must be true or false, found '1'");
}

// The invariants every input must keep: exactly one of a declaration or a diagnostic, a
// diagnostic that points inside the text, and a declaration whose canonical form reads back.
void expectWellFormedResult(const std::string &text) {
  // Callers pass texts whose outcome they do not know, so nothing here says which branch is right,
  // only what must hold in each.
  ParseResult r = parseDeclaration(text);
  if (r.declaration) {
    EXPECT_TRUE(r.error.empty()) << text;
    // With no expected value at hand, the first parse serves as the reference for the second.
    ParseResult again = parseDeclaration(describe(*r.declaration));
    // A failure returns from this helper only, and the caller goes on with its next text. The
    // input is streamed into each message because the callers set no trace.
    ASSERT_TRUE(again.declaration) << text << " -> " << describe(*r.declaration);
    EXPECT_EQ(*again.declaration, *r.declaration) << text;
  } else {
    EXPECT_FALSE(r.error.empty()) << text;
    // Equality is allowed because a text that ends too early is reported just past its last byte.
    EXPECT_LE(r.errorOffset, text.size()) << text;
  }
}

// Runs from the empty text to the whole one, both included. A prefix may be valid in its own
// right: "ReturnErrPtrZKT as I" names a class I, while "ReturnErrPtrZKT as" lacks its type. That
// is why neither outcome is demanded.
TEST(DeclarationTest, EveryPrefixOfAValidDeclarationGivesAResultOrADiagnostic) {
  for (const ValidCase &c : validCases())
    for (std::size_t n = 0; n <= c.text.size(); ++n) expectWellFormedResult(c.text.substr(0, n));
}

// Puts characters that matter to the grammar, and bytes that belong in no declaration, at each
// position of each valid text. This reaches broken quotes, brackets and numbers that the
// hand-written table does not list.
TEST(DeclarationTest, SingleByteCorruptionsGiveAResultOrADiagnostic) {
  // The explicit length is needed because the first byte is zero; without it the string would be
  // empty and the loops below would test nothing.
  const std::string replacements("\0()\",=&-. a1\xff", 14);
  for (const ValidCase &c : validCases()) {
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      for (char r : replacements) {
        // A fresh copy each time keeps the damage to one byte. When the replacement equals the
        // byte already there, the text stays valid, which the check accepts as well.
        std::string mutated = c.text;
        mutated[i] = r;
        expectWellFormedResult(mutated);
      }
    }
  }
}

// Arguments are given by position, so a default helps only when no later parameter lacks one. In
// "F(a as integer = 1, b as integer, c as integer = 2)" the last parameter without a default is b,
// the second, so the count is 2 and the default of a does not lower it.
TEST(DeclarationTest, RequiredCountCountsUpToTheLastParameterWithoutDefault) {
  struct Case {
    const char *text;
    std::size_t required;
  };
  const std::vector<Case> cases = {
      {"F", 0},
      {"F(a as integer)", 1},
      {"F(a as integer = 1)", 0},
      {"F(a as integer, b as integer = 1, c as integer = 2)", 1},
      {"F(a as integer = 1, b as integer, c as integer = 2)", 2},
      {"F(a as integer = 1, b as integer = 2, c as integer)", 3},
  };
  for (const Case &c : cases) {
    ParseResult r = parseDeclaration(c.text);
    ASSERT_TRUE(r.declaration) << c.text << ": " << r.error;
    EXPECT_EQ(r.declaration->requiredCount(), c.required) << c.text;
  }
}

// Built-in names match in any case and print in lower case, with Int32 folded into integer. Other
// names fall through to Class and keep their spelling, as Int16 does, and so does Stringy, which
// only begins like a built-in name.
TEST(DeclarationTest, TypeNamesAreCanonical) {
  struct Case {
    const char *written;
    const char *canonical;
    BaseType base;
  };
  const std::vector<Case> cases = {
      {"STRING", "string", BaseType::String},     {"Integer", "integer", BaseType::Integer},
      {"Int32", "integer", BaseType::Integer},    {"uInt32", "uint32", BaseType::UInt32},
      {"INT64", "int64", BaseType::Int64},        {"Boolean", "boolean", BaseType::Boolean},
      {"Double", "double", BaseType::Double},     {"Single", "single", BaseType::Single},
      {"Color", "color", BaseType::Color},        {"Object", "object", BaseType::Object},
      {"Variant", "variant", BaseType::Variant},  {"FolderItem", "folderitem", BaseType::FolderItem},
      {"MemoryBlock", "memoryblock", BaseType::MemoryBlock}, {"Ptr", "ptr", BaseType::Ptr},
      {"Int16", "Int16", BaseType::Class},        {"Stringy", "Stringy", BaseType::Class},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    ParseResult r = parseDeclaration(std::string("F as ") + c.written);
    ASSERT_TRUE(r.declaration) << r.error;
    // The result type is optional in its own right, as a declaration without "as" has none, so it
    // needs its own check before it is dereferenced.
    ASSERT_TRUE(r.declaration->result);
    EXPECT_EQ(r.declaration->result->base, c.base);
    EXPECT_EQ(typeName(*r.declaration->result), c.canonical);
    // The same name with the array mark must keep its canonical spelling and gain only "()", so
    // STRING() prints as string().
    ParseResult array = parseDeclaration(std::string("F as ") + c.written + "()");
    ASSERT_TRUE(array.declaration) << array.error;
    EXPECT_EQ(typeName(*array.declaration->result), std::string(c.canonical) + "()");
  }
}

// The pairs that must not match differ by 0x20, just as upper and lower case letters do: "@" is
// 0x40 and "`" is 0x60. Folding by that bit alone would join them, and would join the second bytes
// 0xA9 and 0x89 of the accented letters too.
TEST(DeclarationTest, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  struct Case {
    const char *a;
    const char *b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"ShowCursorZKT", "showcursorzkt", true},
      {"LENB", "lenb", true},
      {"a_1", "A_1", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"@", "`", false},  // neighbours of the letter ranges do not fold
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Both orders are tried because a comparison that stops at the end of its first argument would
    // take "abc" for "abcd" in one order only.
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace zkthost
