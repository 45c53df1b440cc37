// zkthost run: many calls in one host, results kept in variables and passed on, and the lines
// that cannot be run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "tests/cli/cli_test_support.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

TEST(ZkthostRun, CallsShareOneHostAndPassValuesOn) {
  TempFolder scratch;
  const std::string script =
      "# strings and memory blocks in one host\n"
      "s = StringFromOSTypeZKT 0x54455854\n"
      "b = StringToMemoryBlockZKT $s\n"
      "\n"
      "   # an indented comment, whose words may hold what a call's may not: it's \"\n"
      "MemoryBlockToStringZKT $b\n"
      "set tag 0x100\n"
      "SetEncodingOfStringZKT $s $tag\n"
      "GetEncodingOfStringZKT $s\n"
      "OSTypeFromStringZKT 'a b '\n"
      "OSTypeFromStringZKT \"it's\"\n"
      "OSTypeFromStringZKT a' 'b\n"
      "o = new StyleDataZKT\n"
      "ObjectIsAZKT $o StyleDataZKT\n"
      "s = GetEncodingOfStringZKT $s\n"
      "GetVariantArrayUboundZKT $s";
  CommandOutcome r = runScript(scratch, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // SetEncodingOfStringZKT retags the very string in $s: the variable passes the same reference.
  EXPECT_EQ(r.out,
            // Four-character codes: 'a b ' is 0x61206220, "it's" 0x69742773; a short one is padded with blanks.
            "2: TEXT\n3: memoryblock(4) hex:54455854\n6: TEXT\n9: 256\n10: 1629512224\n11: 1769219955\n12: 1629512224\n"
            "13: StyleDataZKT {FontAvailable = false, ColorAvailable = false, Bold = false, Italic = false, "
            "Underline = false, Outline = false, Shadow = false, Condense = false, Extend = false, TextOffset = 0, "
            "TextHeight = 0, FontID = 0, FontName = nil, TextSize = 0, TextColor = 0, Red = 0, Green = 0, Blue = 0, "
            "Text = nil, Style = 0, TextLength = 0}\n"
            "14: true\n15: 256\n16: -2\n");
  // Options for run go in the third argument, with a trailing blank because more of the command
  // line follows. With --json a string shows its encoding, its bytes in hex and its text; the 1536
  // inside the first result is the number that GetEncodingOfStringZKT returns on the second line.
  CommandOutcome json = runScript(scratch, "s = StringFromOSTypeZKT 0x54455854\nGetEncodingOfStringZKT $s\n", "--json ");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"line\": 1, \"result\": {\"encoding\": 1536, \"hex\": \"54455854\", \"text\": \"TEXT\"}}\n"
            "{\"line\": 2, \"result\": 1536}\n");
}

// AppendZKT changes its argument s in place and returns the new length: "x" and "y z" give "xy z",
// 4, and one "!" more gives 5. The second call sees the first one's change only because the
// variable is written back after each call.
TEST(ZkthostRun, ByReferenceVariablesAreUpdatedAndSetWordsReadByTheirParameter) {
  TempFolder scratch;
  const std::string script =
      "set name x\n"
      "n = AppendZKT $name 'y z'\n"
      "AppendZKT $name !\n"
      "HalfZKT $n\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_FIXTURE("misbehaving_plugin"));
  // A changed argument gets a line of its own after the result, under the same line number and
  // under the parameter's name, s, not the variable's, name. HalfZKT then makes 2 of the 4 kept in
  // $n.
  EXPECT_EQ(r.status, 0) << r.err;
  // $n holds the Integer 4, which a Double parameter takes.
  EXPECT_EQ(r.out, "2: 4\n2: s = xy z\n3: 5\n3: s = xy z!\n4: 2\n");
  CommandOutcome json = runScript(scratch, "set name x\nAppendZKT $name y\nAppendZKT $name z\n", "--json ",
                                  ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"line\": 2, \"result\": 2, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"7879\", \"text\": \"xy\"}}}\n"
            "{\"line\": 3, \"result\": 3, \"byref\": {\"s\": {\"encoding\": 134217984, \"hex\": \"78797a\", \"text\": \"xyz\"}}}\n");
}

// An exception is an outcome of a call, not a mistake in the script: the lines after it still run,
// and only the exit status, 1, tells at the end that something was raised. Lines that cannot be
// run end with 2 instead.
TEST(ZkthostRun, ExceptionsArePrintedAndTheRunGoesOn) {
  TempFolder scratch;
  const std::string script = "RaiseZKT boom\nHalfZKT 3\nRaiseZKT 'and again'\n";
  CommandOutcome r = runScript(scratch, script, "", ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2: 1.5\n");
  EXPECT_EQ(r.err, "1: RuntimeException: boom\n3: RuntimeException: and again\n");
  CommandOutcome json = runScript(scratch, script, "--json ", ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"line\": 1, \"exception\": {\"class\": \"RuntimeException\", \"message\": \"boom\"}}\n"
            "{\"line\": 2, \"result\": 1.5}\n"
            "{\"line\": 3, \"exception\": {\"class\": \"RuntimeException\", \"message\": \"and again\"}}\n");
}

TEST(ZkthostRun, ALineThatCannotBeRunStopsTheRunWithItsNumber) {
  TempFolder scratch;
  struct Case {
    const char *line;
    const char *message;
  };
  // Some cases differ only in what is wrong with the same form: "set x" lacks its word, and "set
  // 1x y" has one but a name that starts with a digit. 2147483648 is one more than the largest
  // 32-bit signed integer, 2147483647.
  const Case cases[] = {
      {"NoSuchMethodZKT", "no method named NoSuchMethodZKT"},
      {"GetHash32ZKT a b", "GetHash32ZKT(s as string) as UInt32 takes 1 argument, 2 given"},
      {"StringFromOSTypeZKT 2147483648", "argument 1 (value): 2147483648 is out of range for an Integer (32-bit)"},
      {"GetHash32ZKT $missing", "no variable named missing"},
      {"GetHash32ZKT 'open", "a ' quote is not closed"},
      {"set x", "set takes a variable name and one word"},
      {"set 1x y", "set takes a variable name and one word"},
      {"x =", "nothing to call after ="},
      {"$x = GetHash32ZKT a", "not a variable name: x"},
      {"$s", "a call starts with a method name, not $s"},
      {"new NoSuchClass", "no class named NoSuchClass"},
  };
  // Each bad line is put second, between two good calls. The first proves that earlier lines have
  // run and also fills $s, so the case "$s" is refused for where it stands and not for an unknown
  // name; the third must leave no output.
  for (const Case &c : cases) {
    CommandOutcome r = runScript(scratch, std::string("s = OSTypeFromStringZKT abcd\n") + c.line + "\nGetHash32ZKT abc\n");
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "1: 1633837924\n") << c.line << ": the run stops at the line (0x61626364 is 'abcd')";
    // The whole of standard error is compared, so nothing may follow the message here. The / binds
    // tighter than the +, so the script's path is built first and then joined to the text.
    EXPECT_EQ(r.err, "zkthost: " + scratch / "script" + ":2: " + c.message + "\n") << c.line;
  }
}

TEST(ZkthostRun, TheLedgerIsCheckedOnceTheVariablesAreReleased) {
  TempFolder scratch;
  // Variables hold strings, objects and memory blocks to the end; releasing them balances the ledger.
  CommandOutcome kept = runScript(scratch, "a = StringToMemoryBlockZKT abc\nb = new StyleDataZKT\nc = CloneStringZKT x\n");
  EXPECT_EQ(kept.status, 0) << kept.err;
  // AppendKeepingOldZKT puts a new string into $s while a reference to the old one stays behind.
  // The run goes on normally, and "new" and "!" give length 4; the leak shows only when the ledger
  // is checked at the end.
  CommandOutcome leaked = runScript(scratch, "set s old\nAppendKeepingOldZKT $s x\nAppendZKT $s !\n", "",
                                    ZKT_FIXTURE("misbehaving_plugin"));
  // Status 3 stands for faults the host found in the plug-in's behaviour, apart from 1 for
  // exceptions and 2 for lines that cannot be run. The output of the calls is printed in full all
  // the same.
  EXPECT_EQ(leaked.status, 3);
  EXPECT_EQ(leaked.out, "2: s = new\n3: 4\n3: s = new!\n");
  EXPECT_EQ(leaked.err, "zkthost: the host found faults:\nleaked: string \"old\" (1 references)\n");
}

// An array held in a variable whose count the plug-in raises past its element table, through a
// by-reference argument: a fault and nil, never a read past the table.
TEST(ZkthostRun, AnArrayCountRaisedPastItsTableIsAFaultAndNil) {
  TempFolder scratch;
  // The stream is a temporary, so it is closed and its text written out at the end of this
  // statement, before zkthost opens the file.
  std::ofstream(scratch / "script") << "a = OneStringZKT\nRaiseCountByRefZKT $a\n";
  // Two of the faults below contain this same text, one for the result handed back and one for the
  // later destruction of the array. Its newline makes the match run to the end of the line.
  const std::string raised = "the count of an array was overwritten with 1048576, beyond its capacity of 8\n";
  struct Case {
    const char *json;
    const char *out;
  };
  const Case cases[] = {
      {"", "1: [kept]\n2: a = nil\n"},
      {"--json ", "{\"line\": 1, \"result\": [{\"encoding\": 65535, \"hex\": \"6b657074\", \"text\": \"kept\"}]}\n"
                  "{\"line\": 2, \"result\": null, \"byref\": {\"a\": null}}\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(plugin(ZKT_FIXTURE("hostile_plugin")) + "run " + c.json + scratch / "script");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The faults are searched for one by one, so their order and the text around them are left
    // open. The middle one is wrapped in std::string because the elements of a braced list in a
    // range-for must have one type, and the other two are std::string already.
    for (const std::string &fault : {"fault: the plug-in's result: " + raised,
                                     std::string("fault: the plug-in handed over an array whose record was written over"),
                                     "fault: destroying an array: " + raised})
      EXPECT_NE(r.err.find(fault), std::string::npos) << fault << "\n" << r.err;
    // Dropping the array for nil must not lose track of what it held: the kept string is still
    // released, or the ledger would report it as leaked.
    EXPECT_EQ(r.err.find("leaked"), std::string::npos) << r.err;
  }
}

TEST(ZkthostRun, AScriptThatCannotBeReadIsBadUsage) {
  struct Case {
    std::string args;
    const char *message;
  };
  const Case cases[] = {
      {"run", "zkthost: run takes one script file\n"},
      {"run a b", "zkthost: run takes one script file\n"},
      {"run /nonexistent/script", "zkthost: cannot read /nonexistent/script: No such file or directory\n"},
      {"run /tmp", "zkthost: cannot read /tmp: not a regular file (a folder)\n"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = zkthost(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Only the beginning is compared, since the usage lines can follow the message. If standard
    // error is shorter than the message, substr returns what there is and the comparison fails
    // without throwing.
    EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message) << c.args;
  }
}

TEST(ZkthostRun, ConsoleClassesReadStandardInputIntoVariablesAndWriteStandardOutput) {
  TempFolder scratch;
  const std::string script =
      "set n 99\n"
      "StdinZKT.ReadInteger $n\n"
      "StdinZKT.ReadInteger $n\n"  // "word" is no number: 0, and the word stays
      "set w old\n"
      "StdinZKT.ReadString $w\n"
      "StdoutZKT.Write $w\n"
      "StdoutZKT.Write ' and more'\n"
      "StdoutZKT.Write hex:ff00\n"
      "StdoutZKT.Flush\n"
      "StdinZKT.ReadString $w\n"
      "StdinZKT.IsReady\n"
      "StdinZKT.GetCharacter\n";
  std::ofstream(scratch / "script") << script;
  // No newline ends the input, so "word" is finished by the end of the file alone.
  std::ofstream(scratch / "input") << "12 word";
  CommandOutcome r = runCommand(std::string(ZKT_HOST_COMMAND) + " run " + scratch / "script" + " < " +
                                scratch / "input");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Write's bytes reach the output as stored, the zero byte too, once Flush sends them on.
  const std::string written = std::string("word and more\xFF") + '\0';
  EXPECT_EQ(r.out, "2: 1\n2: value = 12\n3: 0\n3: value = 0\n5: 1\n5: value = word\n" + written +
                       "10: -1\n10: value = nil\n11: true\n12: -1\n");

  // The 5 is only the starting value of the by-reference parameter; the call replaces it with the
  // 12 it reads. The input file is opened anew by the shell, so reading begins at its start again.
  CommandOutcome json = runCommand(std::string(ZKT_HOST_COMMAND) + " call --json StdinZKT.ReadInteger 5 < " +
                                   scratch / "input");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"result\": 1, \"byref\": {\"value\": 12}}\n");
}

TEST(ZkthostRun, MembersOfHeldObjectsAreReadWrittenAndCalled) {
  TempFolder scratch;
  const std::string script =
      "l = new StyleDataListZKT\n"
      "$l.Count\n"
      "$l.Style 3\n"  // outside 1..Count: nil
      "r = new StyleDataZKT\n"
      "set $r.TextColor 0x123456\n"
      "$r.Red\n"
      "$r.Green\n"
      "$r.Blue\n"
      "$r.ColorAvailable\n"
      "set $r.Text abcd\n"
      "OSTypeFromStringZKT $r.Text\n"
      "t = $r.TextLength\n"
      "GetVariantArrayUboundZKT $t\n"  // $t holds the Integer 4, not an array: -2
      "set $r.Text hex:610a62\n"
      "$r.Text\n"
      "s = new StyleDataZKT\n"
      "set $s.Red 65535\n"
      "$s.TextColor\n"
      "set $s.Green 0xABCD\n"
      "$s.TextColor\n"
      "set word 0x10\n"
      "set $s.Blue $word\n"
      "$s.Blue\n"
      "set $s.Bold true\n"
      "$s.Bold\n";
  CommandOutcome r = runScript(scratch, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The new objects' lines aside, one line per read or call.
  std::string shown;
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    const std::string line = r.out.substr(start, end - start);
    // The filter drops the lines for the new objects, 1, 4 and 16. The text ": StyleData" fits
    // both class names, as StyleDataListZKT begins the same way, and their long property lists
    // would only repeat what the first test compares.
    if (line.find(": StyleData") == std::string::npos) shown += line + "\n";
    start = end + 1;
  }
  // Each byte of a colour becomes a 16-bit part by multiplying by 257: 0x12 is 18, giving 4626.
  // Going back, the high byte counts: Red 65535 makes 0xFF0000, 16711680, and Green 0xABCD adds
  // 0xAB00, giving 16755456. Blue set to 16 is read back as 16, so the part itself is kept whole.
  // The line break inside "a\nb" is printed escaped, which keeps each result on one line.
  EXPECT_EQ(shown, "2: 0\n3: nil\n6: 4626\n7: 13364\n8: 22102\n9: true\n11: 1633837924\n12: 4\n13: -2\n15: \"a\\nb\"\n"
                   "18: 16711680\n20: 16755456\n23: 16\n25: true\n");
  // A property without a setter is not written.
  CommandOutcome readOnly = runScript(scratch, "r = new StyleDataZKT\nset $r.TextLength 3\n");
  EXPECT_EQ(readOnly.status, 2);
  EXPECT_EQ(readOnly.err, "zkthost: " + scratch / "script" + ":2: property TextLength is read-only\n");
}

TEST(ZkthostRun, MembersOfAFixtureObjectAndTheirErrors) {
  TempFolder scratch;
  // A field property written and read back, and its value passed on.
  CommandOutcome ok = runScript(scratch, "o = new FirstZKT\nset $o.Value -5\n$o.Value\nHalfZKT $o.Value\n", "--json ",
                                ZKT_FIXTURE("misbehaving_plugin"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\"line\": 1, \"result\": {\"class\": \"FirstZKT\", \"properties\": {\"Value\": 0}}}\n"
            "{\"line\": 3, \"result\": -5}\n{\"line\": 4, \"result\": -2.5}\n");
  struct Case {
    const char *line;
    const char *message;
  };
  // The wording follows from what the line could have meant: a bare $o.Nothing might be a call or
  // a read, so the message speaks of a method or property, while set and an argument can only mean
  // a property. Members go one level deep, so $o.Value.x is refused as a name.
  const Case cases[] = {
      {"$o.Nothing", "class FirstZKT has no method or property named Nothing"},
      {"set $o.Nothing 1", "no property named Nothing"},
      {"set $o.Value abc", "property Value: not a number: abc"},
      {"set $o.Value 2147483648", "property Value: 2147483648 is out of range for an Integer (32-bit)"},
      {"$o.Value 1", "Value is a property of class FirstZKT, read without arguments"},
      {"HalfZKT $o.Nothing", "no property named Nothing"},
      {"$missing.Value", "no variable named missing"},
      {"$w.Value", "w holds no object, so it has no member Value"},
      {"$o.", "not a variable or member name: $o."},
      {"$o.Value.x", "not a variable or member name: $o.Value.x"},
      {"set $o 1", "set takes a variable name without $, or $VAR.PROPERTY"},
  };
  for (const Case &c : cases) {
    CommandOutcome r =
        runScript(scratch, std::string("o = new FirstZKT\nset w word\n") + c.line + "\nHalfZKT 1\n", "", ZKT_FIXTURE("misbehaving_plugin"));
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "1: FirstZKT {Value = 0}\n") << c.line;
    EXPECT_EQ(r.err, "zkthost: " + scratch / "script" + ":3: " + c.message + "\n") << c.line;
  }
}

TEST(ZkthostRun, AZeroByteInAWordIsBadUsage) {
  TempFolder scratch;
  // The lengths are given because a string built from a literal alone would end at the zero byte.
  // In the first, "GetHash32ZKT " is 13 bytes, and a, the zero and b make 16.
  const std::string lines[] = {std::string("GetHash32ZKT a\0b", 16), std::string("GetHash32ZKT 'a\0b'", 18),
                               std::string("FolderItem.DisplayPathZKT /etc/passwd\0junk", 42),
                               std::string("set x a\0", 9)};
  for (const std::string &line : lines) {
    CommandOutcome r = runScript(scratch, "GetHash32ZKT abc\n" + line + "\nGetHash32ZKT abc\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "1: 4915\n");
    // Searching backwards from position 0 can match only at the very start, so this compares a
    // prefix; the rest of the message shows the word itself.
    EXPECT_EQ(r.err.rfind("zkthost: " + scratch / "script" + ":2: a word holds a NUL byte: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\\0"), std::string::npos) << "the byte is shown, not written raw: " << r.err;
  }
  // In a comment it is only text.
  CommandOutcome comment = runScript(scratch, std::string("# a\0b\nGetHash32ZKT abc\n", 23));
  EXPECT_EQ(comment.status, 0) << comment.err;
  EXPECT_EQ(comment.out, "2: 4915\n");
}

TEST(ZkthostRun, TheScriptCanComeFromStandardInput) {
  // The doubled backslash leaves \n for the shell's printf, which turns it into the line break.
  // 0x54455854 goes out as TEXT and comes back as the same number, 1413830740.
  CommandOutcome r = runCommand("printf 's = StringFromOSTypeZKT 0x54455854\\nOSTypeFromStringZKT $s\\n' | " +
                                std::string(ZKT_HOST_COMMAND) + " run -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1: TEXT\n2: 1413830740\n");
  CommandOutcome bad = runCommand("printf 'GetHash32ZKT abc\\nNoSuchZKT\\n' | " + std::string(ZKT_HOST_COMMAND) + " run -");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "1: 4915\n");
  // Messages name "standard input" where a script's path would stand, followed by the line number
  // as usual.
  EXPECT_EQ(bad.err, "zkthost: standard input:2: no method named NoSuchZKT\n");
  // An empty script is valid: nothing is run, nothing is printed and the status is 0, unlike run
  // without a file argument, which is bad usage.
  CommandOutcome empty = runCommand(std::string(ZKT_HOST_COMMAND) + " run - </dev/null");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}
