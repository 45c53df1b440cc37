// Names and sizes the host takes from a plug-in: text made printable, the rule for class names,
// signatures found in a table of any length, the longest declaration, and the spare path buffer
// of the host's folder items at a thread's end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/registration/definition_rules.h"
#include "host/services/folder_items.h"
#include "host/words/printable_text.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"

using namespace zkthost;

namespace {

using Lines = std::vector<std::string>;

// Whether the text holds a byte a terminal acts on, or one that is not ASCII.
bool holdsControlOrNonASCII(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) return true;
  return false;
}

}  // namespace

TEST(PrintableText, EscapesWhatATerminalActsOnAndWhatIsNotUTF8) {
  struct Case {
    std::string text, printed;
  };
  const Case cases[] = {
      {"", ""},
      {"plain words, and \"quotes\"", "plain words, and \"quotes\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C:\\folder\\file", "C:\\folder\\file"},  // nothing to escape: a backslash stays one
      {"one\ntwo", "one\\ntwo"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x1b[8mhidden", "\\u001b[8mhidden"},
      {"del\x7f", "del\\u007f"},
      {"csi \xc2\x9b" "8m and nel \xc2\x85", "csi \\u009b8m and nel \\u0085"},  // C1 controls
      {"\xc2\xa0no-break space stays", "\xc2\xa0no-break space stays"},
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"overlong \xc0\x80", "overlong \\xc0\\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
      {"cut off \xe2\x82", "cut off \\xe2\\x82"},
      {"a\\n and a line\n", "a\\\\n and a line\\n"},  // once escaping, backslashes are doubled
  };
  for (const Case &c : cases) {
    EXPECT_EQ(printableText(c.text), c.printed) << c.printed;
    EXPECT_EQ(isPrintableText(c.text), c.text == c.printed) << c.printed;
  }
}

TEST(PrintableText, QuotedTextAlwaysEscapesQuotesAndBackslashes) {
  EXPECT_EQ(quotedText("Two Words"), "\"Two Words\"");
  EXPECT_EQ(quotedText("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
  EXPECT_EQ(quotedText("A\n\x1b[8m\xff"), "\"A\\n\\u001b[8m\\xff\"");
}

TEST(PrintableText, LinesKeepTheirBreaksAndEscapeTheRest) {
  EXPECT_EQ(printableLines("first\nsecond \x1b[8m\n\nlast\xff\n"), "first\nsecond \\u001b[8m\n\nlast\\xff\n");
  EXPECT_EQ(printableLines(""), "");
  EXPECT_EQ(printableLines("one line"), "one line");
}

TEST(ClassNames, AreNamesOfLettersDigitsAndUnderscores) {
  for (const char *good : {"Sound_ZKT2", "_private", "A", "StyleDataZKT"}) EXPECT_FALSE(classNameProblem(good)) << good;
  struct Case {
    std::string name, problem;
  };
  const Case cases[] = {
      {"Forged\n48 checks passed\n\x1b[8m",
       "its name \"Forged\\n48 checks passed\\n\\u001b[8m\" is not a name of letters, digits and underscores"},
      {"Bad\xff", "its name \"Bad\\xff\" is not a name of letters, digits and underscores"},
      {"caf\xc3\xa9", "its name \"caf\xc3\xa9\" is not a name of letters, digits and underscores"},
      {"Two Words", "its name \"Two Words\" is not a name of letters, digits and underscores"},
      {"2ndClass", "its name \"2ndClass\" is not a name of letters, digits and underscores"},
      {"Dotted.Name", "its name \"Dotted.Name\" is not a name of letters, digits and underscores"},
      {"Nil", "its name \"Nil\" is not a name of letters, digits and underscores"},  // a keyword
      {"", "its name \"\" is not a name of letters, digits and underscores"},
  };
  for (const Case &c : cases) EXPECT_EQ(classNameProblem(c.name), c.problem) << c.problem;
}

// The table finds exactly what the pairwise rule finds, and keeps finding it however many
// signatures it holds.
TEST(SignatureTables, AgreeWithThePairwiseRule) {
  const char *declarations[] = {
      "F(a as integer)", "f(b as Integer) as string", "F(a as integer = 0)", "F", "f()",
      "F(a as integer, b as integer)", "F(byref a as integer)", "F(a as string)", "F(a as Int64)",
      "F(a() as integer)", "F(a as integer())", "G(a as integer)", "F(a as StyleDataZKT)",
      "F(a as styledatazkt)", "F(a as TimeZoneZKT)", "F(a as StyleDataZKT())", "FA(s as string)",
      "F(as_ as string)",
  };
  std::vector<Declaration> parsed;
  for (const char *d : declarations) {
    ParseResult r = parseDeclaration(d);
    ASSERT_TRUE(r.declaration) << d << ": " << r.error;
    parsed.push_back(*r.declaration);
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    for (size_t j = 0; j < parsed.size(); ++j) {
      SignatureTable table;
      table.add(parsed[j]);
      EXPECT_EQ(table.problem(parsed[i]), sameSignatureProblem(parsed[i], parsed[j]))
          << declarations[i] << " / " << declarations[j];
    }
  }
  SignatureTable many;
  for (int i = 0; i < 20000; ++i) many.add(*parseDeclaration("M" + std::to_string(i) + "(a as integer)").declaration);
  EXPECT_EQ(many.problem(*parseDeclaration("m19999(b as integer) as string").declaration),
            "a second method m19999 with the same parameter types");
  EXPECT_FALSE(many.problem(*parseDeclaration("M19999(b as int64)").declaration));
  EXPECT_FALSE(many.problem(*parseDeclaration("M20000(a as integer)").declaration));
}

namespace {

class RegisteredNames : public HostTest {
 protected:
  void load(const char *path) {
    std::string error;
    ASSERT_TRUE(host.loadModule(path, &error)) << error;
  }
  Lines refused() const {
    Lines out;
    for (const RegistrationEvent &e : host.registry().events())
      if (e.kind == RegistrationEvent::Kind::Refused) out.push_back(e.name);
    return out;
  }
};

}  // namespace

TEST_F(RegisteredNames, AClassNameThatIsNoNameIsAFaultShowingItEscaped) {
  load(ZKT_FIXTURE("control_names"));
  const Lines expected = {
      "class refused: its name \"ForgedZKT\\n48 checks passed\\n\\u001b[8m\" is not a name of letters, digits and "
      "underscores",
      "class refused: its name \"Bad\\xff\\xfeZKT\" is not a name of letters, digits and underscores",
      "class refused: its name \"Two Words\" is not a name of letters, digits and underscores"};
  EXPECT_EQ(refused(), expected);
  EXPECT_EQ(host.registry().diagnostics(), expected);
  EXPECT_EQ(host.faults(), Lines({"PluginRegisterClass: " + expected[0], "PluginRegisterClass: " + expected[1],
                                  "PluginRegisterClass: " + expected[2]}));
  for (const std::string &fault : host.faults()) EXPECT_FALSE(holdsControlOrNonASCII(fault)) << fault;
  ASSERT_EQ(host.registry().pluginClasses().size(), 1u);
  EXPECT_EQ(host.registry().pluginClasses()[0]->name, "Sound_ZKT2");
  EXPECT_EQ(host.call("TwiceZKT", {Value::integer(21)}).result.asInteger(), 42);
  host.clearFaults();
}

TEST_F(RegisteredNames, ADeclarationLongerThan64KiBIsRefusedAsTooLong) {
  load(ZKT_FIXTURE("long_declarations"));
  EXPECT_EQ(refused(), Lines({"global method: a declaration of 65537 bytes, longer than 65536",
                              "global method: a declaration of 196607 bytes, longer than 65536"}));
  // Too long is refused as a malformed declaration is: not a fault of reading.
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  ASSERT_EQ(host.registry().globalMethods().size(), 2u);
  EXPECT_EQ(host.registry().globalMethods()[0].text.size(), 65536u);
  EXPECT_EQ(host.call("EdgeZKT").result.asInteger(), 1);
  EXPECT_FALSE(host.registry().choose("LongZKT", 0).method);
}

// Every signature is checked against all that came before, through the table: the repeated last
// method is found among thousands, and none of the pairs that share a name is taken for one.
TEST_F(RegisteredNames, ASecondSignatureIsFoundAmongThousands) {
  setenv("ZKT_METHOD_COUNT", "6000", 1);
  load(ZKT_FIXTURE("many_methods"));
  unsetenv("ZKT_METHOD_COUNT");
  EXPECT_EQ(host.registry().globalMethods().size(), 6000u);
  EXPECT_EQ(refused(), Lines({"global method Method2999ZKT(a as int64) as integer refused: a second method "
                              "Method2999ZKT with the same parameter types"}));
  EXPECT_EQ(host.call("Method2999ZKT", {Value::integer(5)}).result.asInteger(), 5);
}

// A folder item that a thread's own object drops when the thread ends, after the thread's spare
// path buffer was freed: its buffer is freed once, and the spare is never read after its end.
TEST_F(RegisteredNames, AFolderItemDroppedAtItsThreadsEndAfterTheSpareIsFreed) {
  struct Holder {
    std::optional<Value> item;
  };
  std::thread worker([this] {
    Host::PluginThread onThisThread(host);
    // Made before the spare's keeper, so destroyed after it.
    thread_local Holder holder;
    holder.item.emplace();
    { Value dropped = makeFolderItem(host, "/tmp/first-item"); }  // its buffer becomes the spare
    *holder.item = makeFolderItem(host, "/tmp/second-item-with-a-longer-path");
    // And the spare taken again and given back, as items come and go.
    for (int i = 0; i < 3; ++i) {
      Value again = makeFolderItem(host, "/tmp/item-" + std::to_string(i));
      EXPECT_EQ(folderItemPath(host, again.handle()), "/tmp/item-" + std::to_string(i));
    }
  });
  worker.join();
}
