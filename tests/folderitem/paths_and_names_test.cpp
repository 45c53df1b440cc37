// The display path and the name split, called through the host on folder items of a real tree,
// with the host's property reads failing or answering nil where the methods must cope.
#include <gtest/gtest.h>

#include "folderitem/paths_and_names.h"
#include "platform/memory.h"
#include "platform/test_controls.h"
#include "tests/folderitem/folder_test_support.h"

using zkthost::Failure;
using zkthost::Value;

namespace {

// The path with each "/" replaced by `delimiter`.
std::string Joined(const std::string &path, const std::string &delimiter) {
  std::string out;
  for (char c : path) {
    if (c == '/') out += delimiter;
    else out.push_back(c);
  }
  return out;
}

// How many components a path has ("/a/b" has two).
int Depth(const std::string &path) {
  int n = 0;
  for (char c : path) n += c == '/';
  return n;
}

}  // namespace

class DisplayPath : public FolderItemTest {
 protected:
  void SetUp() override {
    FolderItemTest::SetUp();
    notes = tree.file("Disk/Users/ann/notes.txt", "notes");
  }
  TempFolder tree;
  std::string notes;
};

TEST_F(DisplayPath, JoinsTheDisplayNamesWithTheDelimiter) {
  Value notesItem = item(notes);
  for (const char *delimiter : {"/", ":", " -> ", ""}) {
    Value r = method(notesItem, "DisplayPathZKT", {str(delimiter)});
    // The root shows no name, so every path starts with the delimiter.
    EXPECT_EQ(r.bytes(), Joined(notes, delimiter)) << "delimiter '" << delimiter << "'";
    if (!r.isNil()) {
      EXPECT_EQ(r.encoding(), 0x08000100u);
    }
  }
  EXPECT_EQ(method(notesItem, "DisplayPathZKT").bytes(), notes) << "the default delimiter is /";
  EXPECT_EQ(method(item(tree / "Disk/Users"), "DisplayPathZKT", {str(":")}).bytes(), Joined(tree / "Disk/Users", ":"))
      << "a folder's path ends with its own name";
}

TEST_F(DisplayPath, TheDelimiterIsConvertedToUTF8) {
  Value notesItem = item(notes);
  // U+00BB in Mac Roman is C8; in UTF-8 it is C2 BB.
  Value r = method(notesItem, "DisplayPathZKT", {str("\xC8", 0x00000000)});
  EXPECT_EQ(r.bytes(), Joined(notes, "\xC2\xBB"));
  controls.fail(Failure::Conversion);
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str("\xC8", 0x00000000)}).bytes(), Joined(notes, ""))
      << "a delimiter that cannot be converted joins with nothing";
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {Value()}).bytes(), Joined(notes, ""));
}

// The delimiter is appended as a C string, so it ends at its first zero byte.
TEST_F(DisplayPath, TheDelimiterEndsAtItsFirstZeroByte) {
  Value notesItem = item(notes);
  struct Case {
    std::string delimiter, joinedWith;
  };
  const Case cases[] = {
      {std::string("\0", 1), ""},
      {std::string("::\0junk", 7), "::"},
      {std::string("\0\0:", 3), ""},
      {std::string(":\xC2\xBB\0", 4), ":\xC2\xBB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.delimiter));
    EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str(c.delimiter)}).bytes(), Joined(notes, c.joinedWith));
  }
  EXPECT_EQ(method(item("/tmp"), "DisplayPathZKT", {str(std::string("\0", 1))}).bytes(), "tmp");
}

TEST_F(DisplayPath, TheRootAndItsChildren) {
  EXPECT_TRUE(method(item("/"), "DisplayPathZKT", {str(":")}).isNil()) << "the root has no display name";
  EXPECT_EQ(method(item("/tmp"), "DisplayPathZKT", {str(":")}).bytes(), ":tmp");
  EXPECT_EQ(method(item("/tmp"), "DisplayPathZKT", {str("/")}).bytes(), "/tmp");
}

TEST_F(DisplayPath, AnAncestorWithoutADisplayNameLeavesTwoDelimiters) {
  Value notesItem = item(notes);
  // The display names are read outermost first: the root, then each folder down to "Disk".
  int beforeUsers = Depth(tree / "Disk") + 1;
  controls.fail(Failure::FolderItemDisplayName, beforeUsers, 1);
  std::string expected = Joined(tree / "Disk", ":") + "::ann:notes.txt";
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str(":")}).bytes(), expected);

  // The item's own display name is read last; without it the path ends with the delimiter.
  controls.fail(Failure::FolderItemDisplayName, Depth(notes), 1);
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str(":")}).bytes(), Joined(tree / "Disk/Users/ann", ":") + ":");
}

TEST_F(DisplayPath, AnItemWhoseParentCannotBeReadIsARoot) {
  Value notesItem = item(notes);
  // "Parent" is read from the item outwards: notes.txt, ann, then Users, which fails.
  controls.fail(Failure::FolderItemParent, 2, 1);
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str(":")}).bytes(), "Users:ann:notes.txt");
  controls.fail(Failure::FolderItemParent, 0, 1);
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str(":")}).bytes(), "notes.txt");
}

TEST_F(DisplayPath, NamesThatAreNotUTF8AreShownWithReplacementCharacters) {
  std::string odd = tree.file("Disk/caf\xE9/r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(method(item(odd), "DisplayPathZKT", {str("/")}).bytes(),
            tree / "Disk/caf\xEF\xBF\xBD/r\xC3\xA9sum\xC3\xA9.txt");
}

TEST_F(DisplayPath, EveryAncestorIsReleased) {
  // A deep item whose folders do not exist: display paths need nothing of the disk.
  std::string deep = "/";
  for (int i = 0; i < 200; ++i) deep += "level" + std::to_string(i) + "/";
  Value r = method(item(deep), "DisplayPathZKT", {str("/")});
  EXPECT_EQ(r.bytes(), deep.substr(0, deep.size() - 1)) << "longer than the first buffer";
  EXPECT_EQ(controls.calls("REALGetPropValueObject"), 201);
  // The fixture's ledger check shows that all 200 ancestors were given up.
}

TEST_F(DisplayPath, APathThatCannotBeMadeAStringIsEmpty) {
  controls.fail(Failure::StringBuild, 0, -1);
  EXPECT_TRUE(method(item(notes), "DisplayPathZKT", {str("/")}).isNil());
}

TEST_F(DisplayPath, WithoutThePropertyServicesThePathIsEmpty) {
  controls.withhold("REALGetPropValueObject");
  controls.withhold("REALGetPropValueString");
  Value r = method(item(notes), "DisplayPathZKT", {str("/")});
  EXPECT_TRUE(r.isNil()) << hexBytes(r.bytes());
}

class NameSplit : public FolderItemTest {};

TEST_F(NameSplit, AtTheLastDot) {
  struct Case {
    const char *name;
    const char *extension;
    const char *stem;
  };
  const Case cases[] = {
      {"report.pdf", "pdf", "report"},
      {"archive.tar.gz", "gz", "archive.tar"},
      {"README", "", "README"},
      {"name.", "", "name"},
      {".profile", "profile", ""},
      {"\xC3\x84rger.txt", "txt", "\xC3\x84rger"},  // Ärger.txt
      {"a.b\xE2\x80\xA2" "c", "b\xE2\x80\xA2" "c", "a"},
  };
  for (const Case &c : cases) {
    Value it = item(std::string("/tmp/") + c.name);
    Value ext = method(it, "NameExtensionZKT");
    Value stem = method(it, "NameWithoutExtensionZKT");
    EXPECT_EQ(ext.bytes(), c.extension) << c.name;
    EXPECT_EQ(stem.bytes(), c.stem) << c.name;
    EXPECT_EQ(ext.isNil(), *c.extension == '\0') << c.name << ": an empty result is nil";
    EXPECT_EQ(stem.isNil(), *c.stem == '\0') << c.name;
    for (const Value *v : {&ext, &stem}) {
      if (!v->isNil()) {
        EXPECT_EQ(v->encoding(), 0x08000100u) << c.name;
      }
    }
  }
}

TEST_F(NameSplit, WithoutADotTheHostsOwnNameStringComesBack) {
  Value readme = item("/tmp/README");
  controls.resetCounts();
  Value stem = method(readme, "NameWithoutExtensionZKT");
  EXPECT_EQ(stem.bytes(), "README");
  EXPECT_EQ(controls.calls("REALBuildString"), 0) << "no new string is made";

  // Bytes that are not UTF-8 come tagged "no encoding" and keep that tag; a string the plug-in
  // built would be tagged UTF-8.
  Value untagged = item("/tmp/caf\xE9");
  stem = method(untagged, "NameWithoutExtensionZKT");
  EXPECT_EQ(stem.bytes(), "caf\xE9");
  EXPECT_EQ(stem.encoding(), 0x0000FFFFu);
  EXPECT_TRUE(method(untagged, "NameExtensionZKT").isNil());
}

TEST_F(NameSplit, NamesThatAreNotUTF8AreReadAsMacRoman) {
  // Untagged bytes read as Mac Roman: E9 is U+00C8, which UTF-8 writes C3 88.
  Value it = item("/tmp/caf\xE9.t\xE9xt");
  EXPECT_EQ(method(it, "NameWithoutExtensionZKT").bytes(), "caf\xC3\x88");
  EXPECT_EQ(method(it, "NameExtensionZKT").bytes(), "t\xC3\x88xt");
}

TEST_F(NameSplit, TheRootAndFailedReads) {
  EXPECT_TRUE(method(item("/"), "NameExtensionZKT").isNil());
  EXPECT_EQ(method(item("/"), "NameWithoutExtensionZKT").bytes(), "/");
  controls.fail(Failure::FolderItemName, 0, 2);
  EXPECT_TRUE(method(item("/tmp/report.pdf"), "NameExtensionZKT").isNil());
  EXPECT_TRUE(method(item("/tmp/report.pdf"), "NameWithoutExtensionZKT").isNil());
  controls.fail(Failure::StringBuild);
  EXPECT_TRUE(method(item("/tmp/report.pdf"), "NameExtensionZKT").isNil());
  EXPECT_EQ(method(item("/tmp/report.pdf"), "NameExtensionZKT").bytes(), "pdf") << "one failure only";
}

TEST_F(DisplayPath, APathBufferThatCannotBeHadOrGrowGivesAnEmptyPath) {
  Value notesItem = item(notes);
  size_t handlesBefore = ZKTPlatformLiveHandles();
  ZKTPlatformSetMemoryLimit(999);
  EXPECT_TRUE(method(notesItem, "DisplayPathZKT", {str("/")}).isNil()) << "no first buffer";
  ZKTPlatformSetMemoryLimit(1200);
  std::string deep = "/" + std::string(600, 'a') + "/" + std::string(600, 'b');
  EXPECT_TRUE(method(item(deep), "DisplayPathZKT", {str("/")}).isNil()) << "the buffer cannot grow";
  EXPECT_EQ(method(notesItem, "DisplayPathZKT", {str("/")}).bytes(), notes) << "a short path still fits";
  ZKTPlatformSetMemoryLimit(0);
  EXPECT_EQ(ZKTPlatformLiveHandles(), handlesBefore) << "every buffer was given back";
}

class PathHolder : public FolderItemTest {};

TEST_F(PathHolder, HoldsItsItemAndWorksThePathOutOnce) {
  TempFolder tree;
  controls.resetCounts();
  {
    rbPath none(nullptr);
    EXPECT_EQ(none.GetUnixPath(), nullptr);
  }
  EXPECT_EQ(controls.calls("REALFSRefFromFolderItem") + controls.calls("REALFSSpecFromFolderItem"), 0)
      << "nothing is asked without an item";

  Value later = item(tree / "later/inside");
  auto *record = static_cast<zkthost::ObjectRecord *>(later.handle());
  {
    rbPath holder(reinterpret_cast<REALfolderItem>(later.handle()));
    EXPECT_EQ(record->refs, 2u) << "the holder keeps a reference of its own";
    EXPECT_EQ(holder.GetUnixPath(), nullptr) << "its folder does not exist yet";
    tree.folder("later");
    const char *path = holder.GetUnixPath();
    ASSERT_NE(path, nullptr) << "a failed attempt is not remembered";
    EXPECT_EQ(std::string(path), tree / "later/inside");
    controls.resetCounts();
    EXPECT_EQ(holder.GetUnixPath(), path) << "then the path is kept";
    EXPECT_EQ(controls.calls("REALFSRefFromFolderItem"), 0);
  }
  EXPECT_EQ(record->refs, 1u);
}
