// The parent record of a volume's root as the FSRef conversion tests it: zero-filled, whatever
// the File Manager left in it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/folderitem/folder_test_support.h"

using zkthost::Value;

// This program's own FSGetCatalogInfo stands in front of the platform's: it leaves a pattern
// where the platform would leave its answer for a root's parent, and sees the records the
// conversion hands to the validity test.
namespace {

constexpr unsigned char kPattern = 0xA5;

bool gStandIn = false;
// The records passed to the validity test (no information asked for, nothing to fill).
std::vector<std::string> gTested;

}  // namespace

extern "C" OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                                  HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef) {
  using Fn = OSErr (*)(const FSRef *, FSCatalogInfoBitmap, FSCatalogInfo *, HFSUniStr255 *, FSSpec *, FSRef *);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "FSGetCatalogInfo"));
  if (gStandIn && ref != nullptr && whichInfo == kFSCatInfoNone && catalogInfo == nullptr && outName == nullptr &&
      fsSpec == nullptr && parentRef == nullptr)
    gTested.emplace_back(reinterpret_cast<const char *>(ref), sizeof *ref);
  const OSErr result = next(ref, whichInfo, catalogInfo, outName, fsSpec, parentRef);
  // A File Manager that leaves its own bytes in a root's parent record, as the caller's record
  // would hold whatever its stack held.
  if (gStandIn && result == noErr && parentRef != nullptr && catalogInfo != nullptr &&
      (whichInfo & kFSCatInfoNodeID) != 0 && catalogInfo->nodeID == fsRtDirID)
    memset(parentRef, kPattern, sizeof *parentRef);
  return result;
}

class RootParentRecord : public FolderItemTest {
 protected:
  void TearDown() override {
    gStandIn = false;
    FolderItemTest::TearDown();
  }
};

TEST_F(RootParentRecord, TheRootsParentIsZeroFilledBeforeItIsTested) {
  FSRef root;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>("/"), &root, nullptr), noErr);
  gStandIn = true;
  controls.resetCounts();
  Value made = global("NewFolderItemFSRefZKT", {host.memoryBlock({reinterpret_cast<const char *>(&root), sizeof root})});
  gStandIn = false;
  EXPECT_EQ(pathOf(made), "/");
  ASSERT_EQ(gTested.size(), 1u) << "the parent record is tested once";
  EXPECT_EQ(gTested[0], std::string(sizeof(FSRef), '\0')) << "the File Manager's bytes reached the validity test";
  EXPECT_EQ(controls.calls("FolderItemFromFSSpec"), 1) << "a root is made from its FSSpec";
  EXPECT_EQ(controls.calls("REALFolderItemFromParentFSRef"), 0);
}

TEST_F(RootParentRecord, AnyOtherItemsParentIsTestedAsTheFileManagerGaveIt) {
  TempFolder tree;
  const std::string notes = tree.file("notes.txt", "n");
  Value ref = method(item(notes), "FSRefZKT");
  Value folderRef = method(item(tree.path()), "FSRefZKT");
  auto *folderRecord = static_cast<zkthost::MemoryBlockRecord *>(folderRef.handle());
  gStandIn = true;
  EXPECT_EQ(pathOf(global("NewFolderItemFSRefZKT", {ref})), notes);
  gStandIn = false;
  ASSERT_EQ(gTested.size(), 1u);
  EXPECT_EQ(gTested[0], std::string(reinterpret_cast<const char *>(folderRecord->data), sizeof(FSRef)));
}
