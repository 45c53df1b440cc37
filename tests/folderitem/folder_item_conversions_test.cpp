// Folder items to FSSpec and FSRef records and back, through the host in one process, on a real
// tree; records that are not what they claim; the working directory; and the host's failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "folderitem/folder_item_conversions.h"
#include "folderitem/paths_and_names.h"
#include "platform/cf_base.h"
#include "platform/files.h"
#include "platform/test_controls.h"
#include "plugin/runtime_helpers.h"
#include "tests/folderitem/folder_test_support.h"
#include "tests/support/command.h"

using zkthost::Failure;
using zkthost::Value;

namespace {

std::string BlockBytes(const Value &block) {
  if (block.type() != Value::Type::MemoryBlock) return "(not a memory block)";
  auto *record = static_cast<zkthost::MemoryBlockRecord *>(block.handle());
  return std::string(reinterpret_cast<const char *>(record->data), size_t(record->size));
}

FSSpec SpecIn(const Value &block) {
  FSSpec spec{};
  std::string bytes = BlockBytes(block);
  memcpy(&spec, bytes.data(), std::min(bytes.size(), sizeof spec));
  return spec;
}

std::string PascalName(const FSSpec &spec) { return std::string(reinterpret_cast<const char *>(spec.name + 1), spec.name[0]); }

// "Ä" composed (form C, as Linux names usually are) and decomposed (form D).
const char kUmlautC[] = "\xC3\x84";   // U+00C4
const char kUmlautD[] = "A\xCC\x88";  // A + U+0308

}  // namespace

class Conversions : public FolderItemTest {
 protected:
  TempFolder tree;

  // The folder item a record block gives back through one of the three global methods.
  std::string Back(const char *method, std::vector<Value> args) { return pathOf(global(method, std::move(args))); }
};

TEST_F(Conversions, RecordsRoundTripToTheSameItem) {
  std::vector<std::string> paths = {tree.file("Disk/Users/ann/notes.txt", "n"), tree.folder("Disk/Users/ann"),
                                    tree.file(std::string("Disk/") + kUmlautC + "rger.txt")};
  for (const std::string &path : paths) {
    Value it = item(path);
    Value spec = method(it, "FSSpecZKT");
    EXPECT_EQ(BlockBytes(spec).size(), 70u) << path;
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {spec}), path);

    Value ref = method(it, "FSRefZKT");
    EXPECT_EQ(BlockBytes(ref).size(), 80u) << path;
    EXPECT_EQ(Back("NewFolderItemFSRefZKT", {ref}), path);
    EXPECT_EQ(Back("NewFolderItemFSRefNameZKT", {ref, Value()}), path) << "without a name, the record's own item";

    std::vector<Value> args = {str("x")};
    zkthost::CallResult r = host.callMethod(it, "FSRefNameZKT", args);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(BlockBytes(r.result).size(), 80u);
    EXPECT_EQ(args[0].bytes(), std::filesystem::path(path).filename().string()) << "the variable holds the name";
    EXPECT_EQ(args[0].encoding(), 0x08000100u);
    EXPECT_EQ(Back("NewFolderItemFSRefZKT", {r.result}), std::filesystem::path(path).parent_path().string())
        << "the record is the folder's";
    EXPECT_EQ(Back("NewFolderItemFSRefNameZKT", {r.result, args[0]}), path);
  }
}

TEST_F(Conversions, ASymbolicLinkIsTheItemItself) {
  std::string target = tree.file("Disk/target.txt", "t");
  std::string link = tree / "Disk/link.txt", dangling = tree / "Disk/dangling.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((tree / "Disk/nothing").c_str(), dangling.c_str()), 0);
  for (const std::string &path : {link, dangling}) {
    Value it = item(path);
    EXPECT_EQ(Back("NewFolderItemFSRefZKT", {method(it, "FSRefZKT")}), path);
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(it, "FSSpecZKT")}), path);
  }
  EXPECT_NE(BlockBytes(method(item(link), "FSRefZKT")), BlockBytes(method(item(target), "FSRefZKT")));
}

TEST_F(Conversions, ANameThatIsNotUTF8HasNoUnicodeNameButRoundTrips) {
  std::string path = tree.file("caf\xE9.txt");
  Value it = item(path);
  controls.resetCounts();
  EXPECT_EQ(Back("NewFolderItemFSRefZKT", {method(it, "FSRefZKT")}), path);
  EXPECT_EQ(controls.calls("FolderItemFromFSSpec"), 1) << "through its (mangled) FSSpec";
  EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(it, "FSSpecZKT")}), path);
  std::vector<Value> args = {str("x")};
  EXPECT_TRUE(host.callMethod(it, "FSRefNameZKT", args).result.isNil()) << "no UTF-16 name to hand out";
  EXPECT_EQ(args[0].bytes(), "x");
  // A POSIX path goes through a platform string, which holds Unicode text only.
  EXPECT_FALSE(global("SetCurrentWorkingDirectoryZKT", {item(tree.folder("caf\xE9"))}).asBoolean());
}

TEST_F(Conversions, AnEmptyVariableAsksForTheItemsOwnRecord) {
  std::string path = tree.file("a.txt");
  Value it = item(path);
  std::vector<Value> args = {Value()};
  zkthost::CallResult r = host.callMethod(it, "FSRefNameZKT", args);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(args[0].isNil()) << "the variable is not touched";
  EXPECT_EQ(BlockBytes(r.result), BlockBytes(method(it, "FSRefZKT")));
}

TEST_F(Conversions, TheOldNameInTheVariableIsGivenUp) {
  // The ledger shows the variable's first string released once the name replaces it; a second
  // reference kept here shows it was released exactly once.
  Value it = item(tree.file("a.txt"));
  Value old = str("previous");
  std::vector<Value> args = {old};
  auto *record = static_cast<zkthost::StringRecord *>(old.handle());
  ASSERT_TRUE(host.callMethod(it, "FSRefNameZKT", args).ok());
  EXPECT_EQ(args[0].bytes(), "a.txt");
  EXPECT_EQ(record->refs, 1u) << "only this test's own reference is left";
}

TEST_F(Conversions, AMissingFileInAnExistingFolder) {
  std::string folder = tree.folder("Disk");
  std::string missing = folder + "/later.txt";
  Value it = item(missing);
  EXPECT_TRUE(method(it, "FSRefZKT").isNil()) << "no FSRef of its own";

  std::vector<Value> args = {str("x")};
  zkthost::CallResult r = host.callMethod(it, "FSRefNameZKT", args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(args[0].bytes(), "later.txt");
  EXPECT_EQ(Back("NewFolderItemFSRefZKT", {r.result}), folder);
  EXPECT_EQ(Back("NewFolderItemFSRefNameZKT", {r.result, args[0]}), missing);

  Value spec = method(it, "FSSpecZKT");
  EXPECT_EQ(PascalName(SpecIn(spec)), "later.txt");
  EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {spec}), missing);
  EXPECT_FALSE(std::filesystem::exists(missing)) << "nothing was made on disk";

  Value nowhere = item(tree / "no/such/folder.txt");
  EXPECT_TRUE(method(nowhere, "FSSpecZKT").isNil());
  args = {str("x")};
  r = host.callMethod(nowhere, "FSRefNameZKT", args);
  EXPECT_TRUE(r.result.isNil());
  EXPECT_EQ(args[0].bytes(), "x") << "a failure leaves the variable as it was";
}

TEST_F(Conversions, AVolumesRootComesBackThroughItsFSSpec) {
  for (const char *root : {"/", "/dev/shm"}) {
    struct stat self, parent;
    if (stat(root, &self) != 0 || stat((std::string(root) + "/..").c_str(), &parent) != 0 ||
        (std::string(root) != "/" && self.st_dev == parent.st_dev))
      continue;  // not a volume's root here
    controls.resetCounts();
    Value ref = method(item(root), "FSRefZKT");
    EXPECT_EQ(Back("NewFolderItemFSRefZKT", {ref}), root);
    EXPECT_EQ(controls.calls("FolderItemFromFSSpec"), 1) << root;
    EXPECT_EQ(controls.calls("REALFolderItemFromParentFSRef"), 0) << root;
  }
}

TEST_F(Conversions, ANameLongerThan255UnitsIsCutThere) {
  std::string folder = tree.folder("Disk");
  Value ref = method(item(folder), "FSRefZKT");
  std::string name(300, 'n');
  EXPECT_EQ(Back("NewFolderItemFSRefNameZKT", {ref, str(name)}), folder + "/" + std::string(255, 'n'));
  // Two units a character outside the BMP: 127 of them and one more is 256 units, which cuts the
  // last one in half; the 255 units left do not make text, so there is no item.
  std::string smileys;
  for (int i = 0; i < 128; ++i) smileys += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {ref, str(smileys)}).isNil());
  EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {ref, str("")}).isNil()) << "a name without characters";
}

TEST_F(Conversions, NamesThatDoNotFitAnFSSpecAreMangled) {
  std::vector<std::string> paths = {tree.file(std::string(100, 'L') + ".txt"),
                                    tree.file("\xE4\xB8\xAD\xE6\x96\x87.txt")};  // two CJK characters
  for (const std::string &path : paths) {
    Value spec = method(item(path), "FSSpecZKT");
    std::string name = PascalName(SpecIn(spec));
    EXPECT_LE(name.size(), 63u) << name;
    EXPECT_NE(name.find('#'), std::string::npos) << name;
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {spec}), path) << name;
  }
}

TEST_F(Conversions, RecordsThatAreNotFromThisCatalogGiveNil) {
  std::mt19937 random(20261222);
  for (int i = 0; i < 50; ++i) {
    std::string bytes(80, '\0');
    for (char &c : bytes) c = char(random());
    Value block = host.memoryBlock(bytes);
    EXPECT_TRUE(global("NewFolderItemFSRefZKT", {block}).isNil());
    EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {block, str("x")}).isNil());
    EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {host.memoryBlock(bytes.substr(0, 70))}).isNil());
  }
  EXPECT_TRUE(global("NewFolderItemFSRefZKT", {host.memoryBlock(std::string(80, '\0'))}).isNil());

  // A record of the right kind that is cut short is not read past its end.
  Value ref = method(item(tree.path()), "FSRefZKT");
  Value spec = method(item(tree.path()), "FSSpecZKT");
  EXPECT_TRUE(global("NewFolderItemFSRefZKT", {host.memoryBlock(BlockBytes(ref).substr(0, 79))}).isNil());
  EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {host.memoryBlock(BlockBytes(ref).substr(0, 8)), str("x")}).isNil());
  EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {host.memoryBlock(BlockBytes(spec).substr(0, 69))}).isNil());
  EXPECT_TRUE(global("NewFolderItemFSRefZKT", {host.memoryBlock("")}).isNil());
}

TEST_F(Conversions, ARecordFromAnotherProcessGivesTheSameItemOrNil) {
  // zkthost, a process of its own, prints the FSRef it made of the same folder.
  const CommandOutcome run =
      runCommand(std::string(ZKT_HOST_COMMAND) + " call --json FolderItem.FSRefZKT '" + tree.path() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string &out = run.out;
  size_t hex = out.find("\"hex\": \"");
  ASSERT_NE(hex, std::string::npos) << out;
  std::string theirs = fromHex(out.substr(hex + 8, 160));
  ASSERT_EQ(theirs.size(), 80u);
  EXPECT_EQ(Back("NewFolderItemFSRefZKT", {method(item(tree.path()), "FSRefZKT")}), tree.path());
  // By the path check their node IDs mean nothing here; through the file handle it holds, the
  // record is the same folder.
  ZKTPlatformSetFileHandlesEnabled(false);
  EXPECT_TRUE(global("NewFolderItemFSRefZKT", {host.memoryBlock(theirs)}).isNil());
  EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {host.memoryBlock(theirs), str("x")}).isNil());
  ZKTPlatformSetFileHandlesEnabled(true);
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  EXPECT_EQ(Back("NewFolderItemFSRefZKT", {host.memoryBlock(theirs)}), tree.path());
  EXPECT_EQ(Back("NewFolderItemFSRefNameZKT", {host.memoryBlock(theirs), str("x")}), tree / "x");
}

TEST_F(Conversions, AnFSSpecFromAnotherProcessGivesNil) {
  // Folder IDs are numbered per process: the other process's record of a file here names
  // nothing, even where this process has catalogued a folder under the same number.
  std::string file = tree.file("Disk/Users/ann/notes.txt", "n");
  for (const char *folder : {"a/notes.txt", "b/notes.txt", "c/notes.txt", "d/notes.txt", "e/notes.txt"})
    method(item(tree.folder(folder)), "FSSpecZKT");
  const CommandOutcome run =
      runCommand(std::string(ZKT_HOST_COMMAND) + " call --json FolderItem.FSSpecZKT '" + file + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  size_t hex = run.out.find("\"hex\": \"");
  ASSERT_NE(hex, std::string::npos) << run.out;
  std::string theirs = fromHex(run.out.substr(hex + 8, 140));
  ASSERT_EQ(theirs.size(), 70u);
  EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(item(file), "FSSpecZKT")}), file);
  EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {host.memoryBlock(theirs)}).isNil());
  // The same holds for the record of this process with only its mark changed.
  std::string mine = BlockBytes(method(item(file), "FSSpecZKT"));
  mine[69] = char(mine[69] ^ 0x5A);
  EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {host.memoryBlock(mine)}).isNil());
}

TEST_F(Conversions, EachRecordGivesBackTheItemItWasMadeFrom) {
  // Two links of one file, and a literal name equal to the mangled name of a long one.
  std::string a = tree.file("h1/a.txt", "shared");
  std::string b = tree / "h2/b.txt";
  tree.folder("h2");
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  std::string longName = tree.file(std::string(100, 'L') + ".txt", "long");
  Value longSpec = method(item(longName), "FSSpecZKT");
  std::string literal = tree.file(PascalName(SpecIn(longSpec)), "literal");

  Value refA = method(item(a), "FSRefZKT"), specA = method(item(a), "FSSpecZKT");
  Value refB = method(item(b), "FSRefZKT"), specB = method(item(b), "FSSpecZKT");
  Value specLong = method(item(longName), "FSSpecZKT"), specLiteral = method(item(literal), "FSSpecZKT");
  EXPECT_NE(PascalName(SpecIn(specLong)), PascalName(SpecIn(specLiteral)));
  struct Expected {
    const Value *record;
    const char *method;
    std::string path;
  };
  for (const Expected &e : {Expected{&refA, "NewFolderItemFSRefZKT", a}, Expected{&specA, "NewFolderItemFSSpecZKT", a},
                            Expected{&refB, "NewFolderItemFSRefZKT", b}, Expected{&specB, "NewFolderItemFSSpecZKT", b},
                            Expected{&specLong, "NewFolderItemFSSpecZKT", longName},
                            Expected{&specLiteral, "NewFolderItemFSSpecZKT", literal}})
    EXPECT_EQ(Back(e.method, {*e.record}), e.path) << e.method;

  // The fork test of one name reports that file, not the other.
  int fd = open(longName.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(method(global("NewFolderItemFSSpecZKT", {specLong}), "IsFileDataForkOpenReadWriteZKT").asBoolean());
  EXPECT_FALSE(method(global("NewFolderItemFSSpecZKT", {specLiteral}), "IsFileDataForkOpenReadWriteZKT").asBoolean());
  close(fd);
}

// An FSSpec names the folder that holds its item now, also when the path reaches the item
// through another folder than the one it was first seen in.
TEST_F(Conversions, AnFSSpecNamesTheFolderItsItemIsInNow) {
  // A file of two links whose first folder is replaced by the folder of the second.
  std::string linked = tree.file("x/linked", "two links");
  tree.folder("y");
  ASSERT_EQ(link(linked.c_str(), (tree / "y/linked").c_str()), 0);
  // A file moved to another folder, reached by its old path through a link.
  std::string moved = tree.file("a/file", "moved");
  tree.folder("d");
  // A file left where it was, in a folder moved away with a link to it put in its place.
  std::string stayed = tree.file("c/file", "stayed");
  // An item vouches for its folder only once its last change is older than a step of the file
  // system's clock, which the catalog sees when it first looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (const std::string &path : {linked, moved, stayed})
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(item(path), "FSSpecZKT")}), path);
  Value madeBefore = method(item(stayed), "FSSpecZKT");

  ASSERT_EQ(rename((tree / "x").c_str(), (tree / "x-old").c_str()), 0);
  ASSERT_EQ(rename((tree / "y").c_str(), (tree / "x").c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), (tree / "d/file").c_str()), 0);
  ASSERT_EQ(rename((tree / "a").c_str(), (tree / "a-old").c_str()), 0);
  ASSERT_EQ(symlink((tree / "d").c_str(), (tree / "a").c_str()), 0);
  ASSERT_EQ(rename((tree / "c").c_str(), (tree / "c2").c_str()), 0);
  ASSERT_EQ(symlink((tree / "c2").c_str(), (tree / "c").c_str()), 0);
  // The record made before the folder moved still names the file in it.
  EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {madeBefore}), stayed);
  // Each twice: the second time the catalog knows the new place.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(item(linked), "FSSpecZKT")}), linked);
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(item(moved), "FSSpecZKT")}), tree / "d/file");
    EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {method(item(stayed), "FSSpecZKT")}), stayed);
  }
  // Once the folder is gone from its old place too, nothing is named any more.
  ASSERT_EQ(unlink((tree / "c").c_str()), 0);
  EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {madeBefore}).isNil());
}

TEST_F(Conversions, AnFSRefFollowsItsItemThroughFileHandles) {
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  std::string file = tree.file("from/f.txt", "f");
  Value ref = method(item(file), "FSRefZKT");
  tree.folder("to");
  ASSERT_EQ(rename(file.c_str(), (tree / "to/g.txt").c_str()), 0);
  EXPECT_EQ(Back("NewFolderItemFSRefZKT", {ref}), tree / "to/g.txt");
  ASSERT_EQ(unlink((tree / "to/g.txt").c_str()), 0);
  EXPECT_TRUE(global("NewFolderItemFSRefZKT", {ref}).isNil());
}

TEST_F(Conversions, NilArgumentsRaise) {
  Value falseResult = Value::boolean(false);
  expectException(nullptr, "SetCurrentWorkingDirectoryZKT", {Value()}, "NilObjectException", "folderitem is nil",
                  falseResult);
  expectException(nullptr, "NewFolderItemFSSpecZKT", {Value()}, "NilObjectException", "memoryblock is nil", Value());
  expectException(nullptr, "NewFolderItemFSRefZKT", {Value()}, "NilObjectException", "memoryblock is nil", Value());
  expectException(nullptr, "NewFolderItemFSRefNameZKT", {Value(), str("x")}, "NilObjectException",
                  "memoryblock is nil", Value());

  // The extension methods make no test of their own: the host's conversion of a nil item fails.
  EXPECT_EQ(getFSSpec(nullptr), nullptr);
  EXPECT_EQ(getFSRef(nullptr), nullptr);
  Value name = str("x");
  REALstring variable = static_cast<REALstring>(name.handle());
  EXPECT_EQ(getFSRef2(nullptr, &variable), nullptr);
  EXPECT_EQ(variable, name.handle());
  EXPECT_TRUE(host.takeException().isNil());
}

class WorkingDirectory : public Conversions {};

TEST_F(WorkingDirectory, AFolderBecomesTheWorkingDirectory) {
  std::vector<std::string> folders = {tree.folder("Disk/Users"), tree.folder(std::string("Disk/") + kUmlautC + "rger"),
                                      "/"};
  tree.file("Disk/Users/here.txt", "here");
  size_t liveObjects = ZKTPlatformLiveCFObjects();
  for (const std::string &folder : folders) {
    EXPECT_TRUE(global("SetCurrentWorkingDirectoryZKT", {item(folder)}).asBoolean()) << folder;
    EXPECT_EQ(std::filesystem::current_path().string(), folder);
  }
  ASSERT_TRUE(global("SetCurrentWorkingDirectoryZKT", {item(tree / "Disk/Users")}).asBoolean());
  int fd = open("here.txt", O_RDONLY);
  EXPECT_GE(fd, 0) << "relative paths resolve inside it";
  if (fd >= 0) close(fd);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), liveObjects) << "every URL and string was released";
}

TEST_F(WorkingDirectory, AFolderOfCJKCharactersAsTheWorkingDirectory) {
  // Three bytes of UTF-8 for each unit of UTF-16: the POSIX path's buffer must hold them all.
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xE4\xB8\xAD";  // U+4E2D
  std::string folder = tree.folder(cjk + "/" + cjk);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  Value here = item(".");
  ASSERT_EQ(pathOf(here), folder);
  char *path = UnixFilePath(reinterpret_cast<REALfolderItem>(here.handle()));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), folder);
  FreeMemoryNow(path);
  std::string later = folder + "/" + cjk + ".txt";
  path = UnixFilePath(reinterpret_cast<REALfolderItem>(item(cjk + ".txt").handle()));
  ASSERT_NE(path, nullptr) << "an item that does not exist yet, named relative to it";
  EXPECT_EQ(std::string(path), later);
  FreeMemoryNow(path);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(global("SetCurrentWorkingDirectoryZKT", {item(folder)}).asBoolean());
  EXPECT_EQ(std::filesystem::current_path().string(), folder);
}

TEST_F(WorkingDirectory, WhatIsNoFolderLeavesItAsItWas) {
  std::string start = tree.folder("start");
  ASSERT_EQ(chdir(start.c_str()), 0);
  std::vector<std::string> items = {tree / "missing", tree / "no/such/folder", tree.file("plain.txt")};
  for (const std::string &path : items) {
    EXPECT_FALSE(global("SetCurrentWorkingDirectoryZKT", {item(path)}).asBoolean()) << path;
    EXPECT_EQ(std::filesystem::current_path().string(), start);
  }
}

TEST_F(WorkingDirectory, ExistingNamesKeepTheirSpellingOnDisk) {
  // Linux matches names byte for byte: an existing folder is found by its own spelling only, so
  // the path keeps it; the leaf of an item that does not exist yet is decomposed.
  size_t liveObjects = ZKTPlatformLiveCFObjects();
  std::string composed = tree.folder(std::string(kUmlautC) + "rger");
  Value existing = item(composed);
  char *path = UnixFilePath(reinterpret_cast<REALfolderItem>(existing.handle()));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), composed);
  FreeMemoryNow(path);

  Value later = item(tree / (std::string(kUmlautC) + "rger-later.txt"));
  path = UnixFilePath(reinterpret_cast<REALfolderItem>(later.handle()));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), tree / (std::string(kUmlautD) + "rger-later.txt"));
  FreeMemoryNow(path);

  EXPECT_EQ(UnixFilePath(reinterpret_cast<REALfolderItem>(item(tree / "a/b").handle())), nullptr)
      << "no folder, no path";
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), liveObjects);
}

// One record service missing from the host, or answering false: which results become nil.
struct ServiceCase {
  const char *service;
  Failure failure;
  bool withheld;  // else it answers false or nil
};

// gtest would otherwise print the case's bytes, padding included, into the test's name and
// output.
void PrintTo(const ServiceCase &c, std::ostream *out) {
  *out << c.service << (c.withheld ? " withheld" : " answering false");
}

class RecordFailures : public Conversions, public ::testing::WithParamInterface<ServiceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Services, RecordFailures,
    ::testing::Values(ServiceCase{"REALFSSpecFromFolderItem", Failure::FSSpecFromFolderItem, true},
                      ServiceCase{"REALFSSpecFromFolderItem", Failure::FSSpecFromFolderItem, false},
                      ServiceCase{"FolderItemFromFSSpec", Failure::FolderItemFromFSSpec, true},
                      ServiceCase{"FolderItemFromFSSpec", Failure::FolderItemFromFSSpec, false},
                      ServiceCase{"REALFSRefFromFolderItem", Failure::FSRefFromFolderItem, true},
                      ServiceCase{"REALFSRefFromFolderItem", Failure::FSRefFromFolderItem, false},
                      ServiceCase{"REALFolderItemFromParentFSRef", Failure::FolderItemFromParentFSRef, true},
                      ServiceCase{"REALFolderItemFromParentFSRef", Failure::FolderItemFromParentFSRef, false}),
    [](const auto &info) { return std::string(info.param.service) + (info.param.withheld ? "Withheld" : "False"); });

TEST_P(RecordFailures, OnlyWhatNeedsTheServiceFails) {
  const ServiceCase &c = GetParam();
  std::string path = tree.file("Disk/file.txt");
  Value it = item(path);
  // The records come from the host's services, resolved here before the plug-in has bound any.
  FSSpec specRecord;
  FSRef refRecord, folderRecord;
  HFSUniStr255 leaf;
  auto specOf = reinterpret_cast<int (*)(void *, void *)>(zkthost::Host::resolve("REALFSSpecFromFolderItem"));
  auto refOf = reinterpret_cast<int (*)(void *, void *, void *)>(zkthost::Host::resolve("REALFSRefFromFolderItem"));
  ASSERT_TRUE(specOf(&specRecord, it.handle()) & 0xFF);
  ASSERT_TRUE(refOf(it.handle(), &refRecord, nullptr) & 0xFF);
  ASSERT_TRUE(refOf(it.handle(), &folderRecord, &leaf) & 0xFF);
  Value spec = host.memoryBlock({reinterpret_cast<const char *>(&specRecord), sizeof specRecord});
  Value ref = host.memoryBlock({reinterpret_cast<const char *>(&refRecord), sizeof refRecord});
  Value folderRef = host.memoryBlock({reinterpret_cast<const char *>(&folderRecord), sizeof folderRecord});

  if (c.withheld) controls.withhold(c.service);
  else controls.fail(c.failure, 0, -1);
  std::string s = c.service;
  EXPECT_EQ(method(it, "FSSpecZKT").isNil(), s == "REALFSSpecFromFolderItem");
  EXPECT_EQ(method(it, "FSRefZKT").isNil(), s == "REALFSRefFromFolderItem");
  std::vector<Value> args = {str("x")};
  EXPECT_EQ(host.callMethod(it, "FSRefNameZKT", args).result.isNil(), s == "REALFSRefFromFolderItem");
  EXPECT_EQ(args[0].bytes(), s == "REALFSRefFromFolderItem" ? "x" : "file.txt");
  EXPECT_EQ(global("NewFolderItemFSSpecZKT", {spec}).isNil(), s == "FolderItemFromFSSpec");
  // An FSRef becomes a folder item through its folder and name; a volume's root through its FSSpec.
  EXPECT_EQ(global("NewFolderItemFSRefZKT", {ref}).isNil(), s == "REALFolderItemFromParentFSRef");
  EXPECT_EQ(global("NewFolderItemFSRefNameZKT", {folderRef, str("file.txt")}).isNil(),
            s == "REALFolderItemFromParentFSRef");
  FSRef rootRecord;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>("/"), &rootRecord, nullptr), noErr);
  Value root = global("NewFolderItemFSRefZKT", {host.memoryBlock({reinterpret_cast<const char *>(&rootRecord), 80})});
  EXPECT_EQ(root.isNil(), s == "FolderItemFromFSSpec");
  // The working directory needs a path, which any one of the URL's three routes gives.
  EXPECT_TRUE(global("SetCurrentWorkingDirectoryZKT", {item(tree / "Disk")}).asBoolean());
  EXPECT_EQ(std::filesystem::current_path().string(), tree / "Disk");
}

TEST_F(Conversions, WithoutTheRecordServicesNoPathCanBeMade) {
  for (const char *service : {"REALFSRefFromFolderItem", "REALFSSpecFromFolderItem"}) controls.withhold(service);
  EXPECT_FALSE(global("SetCurrentWorkingDirectoryZKT", {item(tree.path())}).asBoolean());
}

TEST_F(Conversions, AllocationsThatFail) {
  Value it = item(tree.file("file.txt"));
  for (const char *name : {"FSSpecZKT", "FSRefZKT"}) {
    controls.fail(Failure::MemoryBlock);
    expectException(&it, name, {}, "OutOfMemoryException", "Failed to allocate memory for memoryblock.", Value());
  }
  controls.fail(Failure::MemoryBlock);
  Value old = str("x");
  std::vector<Value> args = {old};
  zkthost::CallResult r = host.callMethod(it, "FSRefNameZKT", args);
  EXPECT_EQ(r.exception.className(), "OutOfMemoryException");
  EXPECT_TRUE(r.result.isNil());
  EXPECT_EQ(args[0].handle(), old.handle()) << "the variable keeps its string";

  // The name cannot be made (its units are converted by the host).
  controls.fail(Failure::Conversion);
  args = {old};
  EXPECT_TRUE(host.callMethod(it, "FSRefNameZKT", args).result.isNil());
  EXPECT_EQ(args[0].handle(), old.handle());
  controls.fail(Failure::Conversion);
  Value folderRef = method(item(tree.path()), "FSRefZKT");
  EXPECT_TRUE(global("NewFolderItemFSRefNameZKT", {folderRef, str("file.txt")}).isNil())
      << "the name record cannot be filled";
}

// The host's record services are called directly, with the caller's record filled with a pattern
// first, so that a byte the service left stale or half-written shows.
class RecordsNeverStale : public Conversions {
 protected:
  static constexpr unsigned char kPattern = 0xA5;

  // The FSSpec service's answer for the item and the record it leaves.
  bool specService(const Value &it, FSSpec *spec) {
    auto specOf = reinterpret_cast<int (*)(void *, void *)>(zkthost::Host::resolve("REALFSSpecFromFolderItem"));
    memset(spec, kPattern, sizeof *spec);
    return specOf(spec, it.handle()) & 0xFF;
  }
  static bool untouched(const void *record, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(record);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == kPattern; });
  }
  Value specBlock(const FSSpec &spec) { return host.memoryBlock({reinterpret_cast<const char *>(&spec), sizeof spec}); }
};

TEST_F(RecordsNeverStale, AnItemBelowAFileHasNoRecords) {
  std::string file = tree.file("t.txt", "t");
  Value child = item(file + "/child");
  FSSpec spec;
  EXPECT_FALSE(specService(child, &spec));
  EXPECT_TRUE(untouched(&spec, sizeof spec));
  EXPECT_TRUE(method(child, "FSSpecZKT").isNil());

  auto refOf = reinterpret_cast<int (*)(void *, void *, void *)>(zkthost::Host::resolve("REALFSRefFromFolderItem"));
  FSRef ref;
  HFSUniStr255 name;
  memset(&ref, kPattern, sizeof ref);
  memset(&name, kPattern, sizeof name);
  EXPECT_FALSE(refOf(child.handle(), &ref, &name) & 0xFF) << "the file is no parent folder";
  EXPECT_TRUE(untouched(&ref, sizeof ref));
  EXPECT_TRUE(untouched(&name, sizeof name));
  std::vector<Value> args = {str("x")};
  EXPECT_TRUE(host.callMethod(child, "FSRefNameZKT", args).result.isNil());
  EXPECT_EQ(args[0].bytes(), "x");

  // Nor do the methods that work from the record answer for anything.
  EXPECT_EQ(method(child, "VolumeSizeZKT").asInteger(), -1);
  EXPECT_EQ(method(child, "VolumeFreeSizeKBZKT").asInteger(), -1);
  EXPECT_FALSE(method(child, "IsFileDataForkOpenReadWriteZKT").asBoolean());
}

TEST_F(RecordsNeverStale, AMissingLeafInAnExistingFolderIsFilledCompletely) {
  std::string folder = tree.folder("Disk");
  Value it = item(folder + "/later.txt");
  FSSpec spec;
  ASSERT_TRUE(specService(it, &spec));
  FSRef folderRef;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(folder.c_str()), &folderRef, nullptr), noErr);
  FSCatalogInfo info;
  ASSERT_EQ(FSGetCatalogInfo(&folderRef, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr), noErr);
  EXPECT_EQ(+spec.vRefNum, +info.volume);
  EXPECT_EQ(+spec.parID, SInt32(info.nodeID));
  EXPECT_EQ(PascalName(spec), "later.txt");
  // Behind the name: zeros, then the mark of this process (as in every record it makes).
  const unsigned char *rest = spec.name + 1 + spec.name[0], *mark = spec.name + 1 + kFSSpecNameMax;
  EXPECT_TRUE(std::all_of(rest, mark, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mark), 4),
            BlockBytes(method(item(folder), "FSSpecZKT")).substr(70 - 4));
  EXPECT_EQ(Back("NewFolderItemFSSpecZKT", {specBlock(spec)}), folder + "/later.txt");
}

TEST_F(RecordsNeverStale, ARecordWhoseFolderIsGoneUnknownOrAFileGivesNil) {
  std::string f = tree.file("gone/sub/f.txt", "f");
  std::string file = tree.file("t.txt", "t");
  FSSpec ofGone;
  ASSERT_TRUE(specService(item(f), &ofGone));
  std::filesystem::remove_all(tree / "gone/sub");
  EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {specBlock(ofGone)}).isNil()) << "not the folder above";

  FSSpec ofFile;
  ASSERT_TRUE(specService(item(file), &ofFile));
  FSRef fileRef;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(file.c_str()), &fileRef, nullptr), noErr);
  FSCatalogInfo info;
  ASSERT_EQ(FSGetCatalogInfo(&fileRef, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  FSSpec belowFile = ofFile;
  belowFile.parID = SInt32(info.nodeID);
  FSSpec unknown = ofFile;
  unknown.parID = 0x7FFFFFF0;
  for (const FSSpec &spec : {belowFile, unknown}) {
    EXPECT_TRUE(global("NewFolderItemFSSpecZKT", {specBlock(spec)}).isNil()) << +spec.parID;
    // The host's service itself answers nil, not a stale item.
    auto fromSpec = reinterpret_cast<void *(*)(const void *)>(zkthost::Host::resolve("FolderItemFromFSSpec"));
    EXPECT_EQ(fromSpec(&spec), nullptr);
  }
}
