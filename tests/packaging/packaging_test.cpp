// What ships beside zkthost: the manual and the man page made from it, the bash completion,
// and the Debian package of the installed layout, installed into a scratch root and run there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

#ifdef ZKT_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Single quotes for the shell.
std::string Quoted(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The subcommands and options zkthost --help names: the word after "zkthost" and its bracketed
// global options on each usage line, and every -x or --word anywhere in the help.
struct HelpWords {
  std::set<std::string> subcommands;
  std::set<std::string> options;
};

HelpWords WordsOfTheHelp(const std::string &help) {
  HelpWords words;
  const std::regex usageLine(R"(^(?:usage:)?\s+zkthost\s+(.*)$)");
  const std::regex globalOption(R"(^\[[^\]]*\]\s*)");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, usageLine)) continue;
    std::string rest = m[1];
    while (std::regex_search(rest, m, globalOption) && m.position(0) == 0) rest = m.suffix();
    const std::string first = rest.substr(0, rest.find_first_of(" \t"));
    if (std::regex_match(first, std::regex("[a-z]+"))) words.subcommands.insert(first);
  }
  const std::regex option(R"((?:^|[\s\[|(])(--?[A-Za-z][A-Za-z0-9-]*))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
    words.options.insert((*it)[1]);
  return words;
}

// Whether `word` stands in `text` as a word of its own (not the start of a longer one).
bool HasWord(const std::string &text, const std::string &word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    // A roff font change (\fB, \fI, \fR) just before the word does not join it to the letter.
    const bool afterFontChange = at >= 3 && text.compare(at - 3, 2, "\\f") == 0;
    const bool startsWord = at == 0 || !isWordChar(text[at - 1]) || text.compare(at - 1, 1, "\\") == 0 || afterFontChange;
    const bool endsWord = at + word.size() == text.size() || !isWordChar(text[at + word.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// In roff, a hyphen the reader types is written \-.
std::string RoffSpelling(const std::string &word) { return std::regex_replace(word, std::regex("-"), "\\-"); }

TEST(Manual, NamesEverySubcommandAndOptionOfTheHelp) {
  const CommandOutcome help = runCommand(std::string(ZKT_HOST_COMMAND) + " --help");
  ASSERT_EQ(help.status, 0) << help.err;
  const HelpWords words = WordsOfTheHelp(help.out);
  // The reading of the help finds what it has always had, so that an empty reading cannot pass.
  for (const char *known : {"describe", "call", "run", "validate"})
    EXPECT_TRUE(words.subcommands.count(known)) << known << " not read from\n" << help.out;
  for (const char *known : {"--plugin", "--json", "--help"})
    EXPECT_TRUE(words.options.count(known)) << known << " not read from\n" << help.out;

  const std::string manual = ReadFile(ZKT_MANUAL);
  const std::string page = ReadFile(ZKT_MAN_PAGE);
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(page.empty());
  for (const std::string &subcommand : words.subcommands) {
    EXPECT_TRUE(HasWord(manual, "zkthost [OPTION...] " + subcommand) || HasWord(manual, "zkthost [--plugin PATH] " + subcommand) ||
                HasWord(manual, "zkthost " + subcommand))
        << "the manual has no usage line for " << subcommand;
    EXPECT_TRUE(HasWord(page, subcommand)) << "the man page does not name " << subcommand;
  }
  for (const std::string &option : words.options) {
    EXPECT_TRUE(HasWord(manual, option)) << "the manual does not name " << option;
    EXPECT_TRUE(HasWord(page, RoffSpelling(option))) << "the man page does not name " << option;
  }
}

TEST(Manual, TheConverterWritesEachKindOfBlockInRoff) {
  TempFolder scratch;
  std::ofstream(scratch / "tool.md") << "# tool\n"
                                              "\n"
                                              "tool does a thing.\n"
                                              "\n"
                                              "## Options\n"
                                              "\n"
                                              "Give `--fast` or *nothing*,\n"
                                              "as **you** like.\n"
                                              ".dot starts a line\n"
                                              "\n"
                                              "- one item\n"
                                              "  goes on\n"
                                              "- a back\\slash\n"
                                              "\n"
                                              "    tool --fast\n"
                                              "\n"
                                              "    .hidden\n"
                                              "\n"
                                              "### In detail\n"
                                              "\n"
                                              "| Status | Meaning |\n"
                                              "|---|---|\n"
                                              "| 0 | done |\n"
                                              "| 2 | bad `x` |\n";
  const CommandOutcome r = runCommand(std::string(ZKT_AWK) + " -v name=tool -v section=1 -v date=2000-01-02 -v version=v9 -f " +
                                      ZKT_MAN_CONVERTER + " " + Quoted(scratch / "tool.md"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            ".TH TOOL 1 \"2000-01-02\" \"v9\"\n"
            ".SH NAME\n"
            "tool \\- does a thing.\n"
            ".SH \"OPTIONS\"\n"
            ".PP\n"
            "Give \\fB\\-\\-fast\\fR or \\fInothing\\fR, as \\fByou\\fR like. .dot starts a line\n"
            ".IP \\(bu 2\n"
            "one item goes on\n"
            ".IP \\(bu 2\n"
            "a back\\eslash\n"
            ".RS 4\n"
            ".nf\n"
            "tool \\-\\-fast\n"
            ".sp\n"
            "\\&.hidden\n"
            ".fi\n"
            ".RE\n"
            ".SS \"In detail\"\n"
            ".TP\n"
            "0\n"
            "done\n"
            ".TP\n"
            "2\n"
            "bad \\fBx\\fR\n");
  // Without a name the converter refuses rather than write a page without a title.
  const CommandOutcome unnamed = runCommand(std::string(ZKT_AWK) + " -f " + ZKT_MAN_CONVERTER + " /dev/null");
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_NE(unnamed.err.find("give -v name=NAME"), std::string::npos) << unnamed.err;
}

// The number of characters of a line of UTF-8 text, as a terminal shows it.
size_t Columns(const std::string &line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Manual, TheNameLineOfTheInstalledPageIsAOneLineSummary) {
  // whatis and apropos read the NAME line as lexgrog does.
  const CommandOutcome r = runCommand("lexgrog " + Quoted(ZKT_MAN_PAGE));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string prefix = std::string(ZKT_MAN_PAGE) + ": \"zkthost - ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  ASSERT_EQ(r.out.substr(r.out.size() - 2), "\"\n") << r.out;
  const std::string summary = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);
  EXPECT_EQ(summary.find('\n'), std::string::npos) << summary;
  // "zkthost (1)          - " and the summary within a terminal's line.
  EXPECT_LE(Columns(summary), 80u - 23u) << summary;
  // It is the manual's line under its title, all of it and nothing after it.
  const std::string manual = ReadFile(ZKT_MANUAL);
  const size_t title = manual.find("# zkthost\n\n");
  ASSERT_EQ(title, 0u);
  const std::string line = manual.substr(11, manual.find('\n', 11) - 11);
  EXPECT_EQ(summary, std::regex_replace(line.substr(line.find(' ') + 1), std::regex("`"), ""));
}

TEST(Manual, SynopsisLinesFitEightyColumns) {
  const CommandOutcome page = runCommand("MANWIDTH=80 man -l " + Quoted(ZKT_MAN_PAGE) + " | col -bx");
  ASSERT_EQ(page.status, 0) << page.err;
  std::istringstream lines(page.out);
  bool inSynopsis = false;
  int synopsisLines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') inSynopsis = line == "SYNOPSIS";
    if (!inSynopsis || line == "SYNOPSIS" || line.empty()) continue;
    ++synopsisLines;
    EXPECT_LE(Columns(line), 80u) << line;
  }
  EXPECT_GE(synopsisLines, 8) << page.out;
  // The usage lines of --help, up to the blank line after them.
  const CommandOutcome help = runCommand(std::string(ZKT_HOST_COMMAND) + " --help");
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  ASSERT_EQ(usage.rfind("usage: zkthost ", 0), 0u) << help.out;
  std::istringstream usageLines(usage);
  for (std::string line; std::getline(usageLines, line);) EXPECT_LE(Columns(line), 80u) << line;
}

TEST(Manual, TheConverterRefusesASummaryOfMoreThanOneLineAndDescribesWhatFollowsIt) {
  TempFolder scratch;
  std::ofstream(scratch / "long.md") << "# tool\n\ntool does a thing\nand another.\n\n## Options\n";
  const std::string convert = std::string(ZKT_AWK) + " -v name=tool -v section=1 -v date=2000-01-02 -v version=v9 -f " +
                              ZKT_MAN_CONVERTER + " ";
  const CommandOutcome refused = runCommand(convert + Quoted(scratch / "long.md"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("the paragraph under the title is the one-line summary; it has 2 lines"), std::string::npos)
      << refused.err;

  std::ofstream(scratch / "intro.md") << "# tool\n\ntool does a thing.\n\nIt does it well.\n\n    tool\n\n## Options\n\nNone.\n";
  const CommandOutcome r = runCommand(convert + Quoted(scratch / "intro.md"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            ".TH TOOL 1 \"2000-01-02\" \"v9\"\n"
            ".SH NAME\n"
            "tool \\- does a thing.\n"
            ".SH DESCRIPTION\n"
            ".PP\n"
            "It does it well.\n"
            ".RS 4\n"
            ".nf\n"
            "tool\n"
            ".fi\n"
            ".RE\n"
            ".SH \"OPTIONS\"\n"
            ".PP\n"
            "None.\n");
}

// The completions bash offers for a command line whose last word is being typed.
std::vector<std::string> Completions(const std::vector<std::string> &words) {
  std::string array;
  for (const std::string &word : words) array += " " + Quoted(word);
  const std::string script = "source " + Quoted(ZKT_COMPLETION) + "; COMP_WORDS=(" + array + "); COMP_CWORD=" +
                             std::to_string(words.size() - 1) + "; _zkthost; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const CommandOutcome r = runCommand("bash -c " + Quoted(script));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Completion, OffersSubcommandsOptionsMethodsAndFiles) {
  TempFolder scratch;
  std::ofstream(scratch / "notes.txt") << "x";
  const std::string host = ZKT_HOST_COMMAND;
  const std::string notes = scratch / "notes.txt";
  const std::string partOfNotes = scratch / "no";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{host, "d"}, {"describe"}},
      {{host, "call", "GetHash"}, {"GetHash32ZKT"}},
      {{host, "call", "--json", "StringFromOS"}, {"StringFromOSTypeZKT"}},
      // Shared methods by their class, extension methods by the class they extend.
      {{host, "call", "StdoutZKT.F"}, {"StdoutZKT.Flush", "StdoutZKT.FreeConsole"}},
      {{host, "call", "FolderItem.DisplayP"}, {"FolderItem.DisplayPathZKT"}},
      // The methods of the plug-in --plugin names; this one registers none.
      {{host, "--plugin", ZKT_FIXTURE("empty_plugin"), "call", "GetHash"}, {}},
      {{host, "--plugin", partOfNotes}, {notes}},
      {{host, "run", partOfNotes}, {notes}},
      {{host, "call", "FolderItem.DisplayPathZKT", partOfNotes}, {notes}},
      {{host, "describe", "--j"}, {"--json"}},
      {{host, "call", "--"}, {"--json"}},
      {{host, "call", "NoSuchMethod"}, {}},
      // help takes a command; describe takes no file; --fuzz and --seed take numbers.
      {{host, "help", "d"}, {"describe"}},
      {{host, "help", "describe", ""}, {}},
      {{host, "describe", ""}, {}},
      {{host, "validate", "--fuzz", ""}, {}},
      {{host, "validate", "--fuzz", "10", "--seed", ""}, {}},
      {{host, "validate", "--s"}, {"--seed"}},
      {{host, "validate", "--fuzz-s"}, {"--fuzz-skip"}},
      // --fuzz-skip takes a method or class by its bare name.
      {{host, "validate", "--fuzz", "5", "--fuzz-skip", "Dela"}, {"DelayZKT"}},
      {{host, "validate", "--fuzz-skip", "Flu"}, {"Flush"}},
      {{host, "validate", "--fuzz-skip", "TimeZ"}, {"TimeZoneZKT"}},
      {{host, "validate", "--fuzz", "5", partOfNotes}, {notes}},
      {{host, "validate", "--fuzz", "5", notes, partOfNotes}, {}},
      // An argument by its parameter's type: a path for a folder item, @FILE for bytes, new:CLASS
      // for an object, nothing for a number or plain text.
      {{host, "call", "SetCurrentWorkingDirectoryZKT", partOfNotes}, {notes}},
      {{host, "call", "GetHash32ZKT", partOfNotes}, {}},
      {{host, "call", "GetHash32ZKT", "@" + partOfNotes}, {"@" + notes}},
      {{host, "call", "StdoutZKT.Write", "@" + partOfNotes}, {"@" + notes}},
      {{host, "call", "--json", "MemoryBlockToStringWithLengthZKT", "@" + partOfNotes}, {"@" + notes}},
      {{host, "call", "MemoryBlockToStringWithLengthZKT", "@" + notes, "@" + partOfNotes}, {}},
      {{host, "call", "ObjectIsAZKT", "new:TimeZ"}, {"new:TimeZoneZKT"}},
      {{host, "call", "StringFromOSTypeZKT", partOfNotes}, {}},
      {{host, "call", "FolderItem.FSRefNameZKT", notes, "@" + partOfNotes}, {"@" + notes}},
      {{host, "call", "FolderItem.DisplayPathZKT", notes, partOfNotes}, {}},
      // new and the class to make.
      {{host, "call", "ne"}, {"new"}},
      {{host, "call", "new", "Style"}, {"StyleDataListZKT", "StyleDataZKT"}},
      {{host, "call", "new", "TimeZoneZKT", ""}, {}},
      // A service the host is to lack, by the names it serves; its value is not the subcommand.
      {{host, "--without", "memoryBlockGet"}, {"memoryBlockGetPtr", "memoryBlockGetSize"}},
      {{host, "--without", "memoryBlockGetSize", "call", "GetHash"}, {"GetHash32ZKT"}},
  };
  // Every subcommand the help shows, and nothing else.
  const CommandOutcome help = runCommand(host + " --help");
  const std::set<std::string> subcommands = WordsOfTheHelp(help.out).subcommands;
  ASSERT_TRUE(subcommands.count("describe")) << help.out;
  EXPECT_EQ(Completions({host, ""}), std::vector<std::string>(subcommands.begin(), subcommands.end()));
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &word : c.words) line += word + " ";
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Completions(c.words), expected) << line;
  }
  // Options before the subcommand: those of zkthost itself, read from its help.
  const std::vector<std::string> global = Completions({host, "--"});
  for (const char *option : {"--plugin", "--help"})
    EXPECT_NE(std::find(global.begin(), global.end(), option), global.end()) << option;
  EXPECT_EQ(std::find(global.begin(), global.end(), "--json"), global.end());
}

TEST(DebianPackage, InstallsIntoAScratchRootAndRunsFromThere) {
  TempFolder scratch;
  const fs::path out = scratch / "out";
  const fs::path root = scratch / "root";
  const CommandOutcome pack = runCommand("cd " + Quoted(ZKT_BUILD_FOLDER) + " && " + Quoted(ZKT_CPACK_COMMAND) +
                                         " -G DEB -B " + Quoted(out.string()));
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::vector<fs::path> packages;
  for (const fs::directory_entry &entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".deb") packages.push_back(entry.path());
  ASSERT_EQ(packages.size(), 1u) << pack.out;
  const std::string deb = Quoted(packages[0].string());

  // Its dependencies are the libraries the binaries link, as dpkg-shlibdeps found them.
  const CommandOutcome depends = runCommand("dpkg-deb -f " + deb + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char *library : {"libc6 (>= ", "libffi", "libicu", "libblkid1", "libx11-6", "libstdc++6"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
  const CommandOutcome architecture = runCommand("dpkg-deb -f " + deb + " Architecture");
#if defined(__aarch64__)
  EXPECT_EQ(architecture.out, "arm64\n");
#elif defined(__arm__)
  EXPECT_EQ(architecture.out, "armhf\n");
#else
  EXPECT_EQ(architecture.out, sizeof(void *) == 4 ? "i386\n" : "amd64\n");
#endif

  const CommandOutcome contents = runCommand("dpkg-deb -c " + deb);
  for (const char *file : {"./usr/bin/zkthost", "/zkt_plugin.so", "/zkt_plugin.so.validation", "/libzkt_platform.so",
                           "/Frameworks/ApplicationServices.framework/ApplicationServices",
                           "/Frameworks/Carbon.framework/Carbon", "./usr/share/man/man1/zkthost.1.gz",
                           "./usr/share/bash-completion/completions/zkthost", "./usr/share/doc/zkt/copyright",
                           "./usr/share/doc/zkt/changelog.gz"})
    EXPECT_NE(contents.out.find(file), std::string::npos) << file << " not in\n" << contents.out;

  // Dated as the last commit, not as the packing: the changelog's entry and every file's time.
  const CommandOutcome commit = runCommand("git -C " + Quoted(ZKT_SOURCE_FOLDER) + " log -1 --format=%ct");
  if (commit.status == 0) {
    const std::string epoch = commit.out.substr(0, commit.out.find('\n'));
    const CommandOutcome date = runCommand("date -u -d @" + epoch + " '+%a, %d %b %Y %H:%M:%S +0000'");
    ASSERT_EQ(date.status, 0) << date.err;
    const CommandOutcome changelog = runCommand("dpkg-deb --fsys-tarfile " + deb + " | tar -xOf - ./usr/share/doc/zkt/changelog.gz | zcat");
    EXPECT_NE(changelog.out.find("  " + date.out), std::string::npos) << changelog.out << " dated " << date.out;
    const CommandOutcome times = runCommand("dpkg-deb --fsys-tarfile " + deb + " | tar -tvf - --full-time --utc");
    const CommandOutcome stamp = runCommand("date -u -d @" + epoch + " '+%Y-%m-%d %H:%M:%S'");
    std::istringstream entries(times.out);
    int dated = 0;
    for (std::string entry; std::getline(entries, entry); ++dated)
      EXPECT_NE(entry.find(" " + stamp.out.substr(0, stamp.out.size() - 1) + " "), std::string::npos) << entry;
    EXPECT_GT(dated, 10) << times.out;
  }

  ASSERT_EQ(runCommand("dpkg -x " + deb + " " + Quoted(root.string())).status, 0);
  // Nothing in the package names the folders it was built in. Clang's address sanitizer
  // registers each file's globals under the file's full path, which no prefix map reaches, so
  // the package of such a build is not searched.
  if (!kAddressSanitizer) {
    size_t files = 0;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      ++files;
      const std::string bytes = ReadFile(entry.path());
      for (const std::string &folder : {fs::path(ZKT_BUILD_FOLDER).lexically_normal().string(),
                                        fs::path(ZKT_SOURCE_FOLDER).lexically_normal().string()})
        EXPECT_EQ(bytes.find(folder), std::string::npos) << entry.path() << " holds " << folder;
    }
    EXPECT_GE(files, 7u);
  }
  // Run from the scratch root, away from the build folder, with nothing of ours on the search
  // paths: the installed zkthost finds the installed plug-in and platform library by itself.
  const auto zkthostWith = [&](const std::string &variables) {
    return "cd / && env -u LD_LIBRARY_PATH " + variables + " " + Quoted((root / "usr/bin/zkthost").string());
  };
  const std::string zkthost = zkthostWith("");
  const CommandOutcome describe = runCommand(zkthost + " describe");
  EXPECT_EQ(describe.status, 0) << describe.err;
  EXPECT_EQ(describe.err, "");
  EXPECT_EQ(describe.out.rfind("plug-in version: 9\n", 0), 0u) << describe.out;
  EXPECT_NE(describe.out.find("\nmethod GetHash32ZKT(s as string) as UInt32\n"), std::string::npos) << describe.out;
  const CommandOutcome call = runCommand(zkthost + " call GetHash32ZKT abc");
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "4915\n");
  EXPECT_EQ(call.err, "");
  // A font family's name comes from the Carbon framework, the one beside the installed library.
  const CommandOutcome font = runCommand(zkthostWith("LD_DEBUG=libs") + " call --json DecompileMacStyleDataZKT hex:4869 "
                                         "hex:0100000000000f000c00030000010c00000000000000");
  EXPECT_EQ(font.status, 0) << font.err;
  EXPECT_NE(font.out.find("\"text\": \"Geneva\""), std::string::npos) << font.out;
  const std::regex carbon(R"(calling init: (\S*/Carbon\.framework/Carbon)\n)");
  std::smatch loaded;
  ASSERT_TRUE(std::regex_search(font.err, loaded, carbon)) << font.err;
  EXPECT_EQ(fs::weakly_canonical(loaded[1].str()),
            fs::weakly_canonical(root / "usr" / ZKT_INSTALL_OWNDIR / "Frameworks/Carbon.framework/Carbon"));
}

}  // namespace
