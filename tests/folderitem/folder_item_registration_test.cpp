// What the host sees of the folder-item methods once the plug-in is loaded: the FolderItem
// extension's 13 methods in table order and the four global methods beside their neighbours.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/folderitem/folder_test_support.h"

class FolderItemRegistration : public FolderItemTest {};

// Each entry is the full declaration text, parameter defaults included, so changing one character
// of a signature fails this test as surely as moving a method.
TEST_F(FolderItemRegistration, TheExtensionHasItsThirteenMethodsInOrder) {
  const std::vector<std::string> expected = {
      "VolumeUUIDZKT as string",
      "DisplayPathZKT(delimiter as string = \"/\") as string",
      "NameExtensionZKT as string",
      "NameWithoutExtensionZKT as string",
      "VolumeSizeKBZKT as Int64",
      "VolumeSizeZKT as Int64",
      "VolumeFreeSizeKBZKT as Int64",
      "VolumeFreeSizeZKT as Int64",
      "FSSpecZKT as memoryblock",
      "FSRefZKT as memoryblock",
      "FSRefNameZKT(byref name as string) as memoryblock",
      "IsFileDataForkOpenReadWriteZKT as boolean",
      "IsFileResourceForkOpenReadWriteZKT as boolean",
  };
  std::vector<std::string> registered;
  for (const zkthost::MethodInfo &m : host.registry().findClass("FolderItem")->extensionMethods) {
    registered.push_back(m.text);
    // Streaming the text names the offending method, and since EXPECT does not stop the loop, one
    // run reports each wrong flag.
    EXPECT_EQ(m.flags, 4) << m.text;
  }
  // Comparing whole vectors checks the count, the spelling and the order at once: a missing, extra
  // or swapped entry fails.
  EXPECT_EQ(registered, expected);
  EXPECT_TRUE(host.registry().diagnostics().empty());
}

TEST_F(FolderItemRegistration, TheGlobalMethodsStandWhereTheTableHasThem) {
  std::vector<std::string> globals;
  for (const zkthost::MethodInfo &m : host.registry().globalMethods()) globals.push_back(m.text);
  // Gives the index of the first entry with exactly this text. A text that is not found gives
  // globals.size(), which is one past the last index.
  auto at = [&](const char *text) { return std::find(globals.begin(), globals.end(), text) - globals.begin(); };
  auto chdirAt = at("SetCurrentWorkingDirectoryZKT(path as folderitem) as boolean");
  // Must come before the neighbour check: were this method absent while ObjectIsAZKT stood last,
  // both sides below would equal globals.size() and the comparison would pass.
  ASSERT_LT(size_t(chdirAt), globals.size());
  EXPECT_EQ(chdirAt, at("ObjectIsAZKT(o as object, ClassName as string) as boolean") + 1);
  auto specAt = at("NewFolderItemFSSpecZKT(fsspec as memoryblock) as FolderItem");
  ASSERT_LT(size_t(specAt), globals.size());
  EXPECT_EQ(at("NewFolderItemFSRefZKT(fsref as memoryblock) as FolderItem"), specAt + 1);
  EXPECT_EQ(at("NewFolderItemFSRefNameZKT(fsref as memoryblock,name as string) as FolderItem"), specAt + 2);
  EXPECT_EQ(at("BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()"), specAt + 3);
  EXPECT_EQ(specAt, at("GetDoubleClickIntervalZKT as integer") + 1);
}
