// The three record-to-folder-item methods on hosts with and without the memory-block size
// service: a block is refused as too short for its record only when the host reports its size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/folderitem/folder_test_support.h"

using zkthost::Value;

namespace {

std::string BytesOf(const Value &block) {
  auto *record = static_cast<zkthost::MemoryBlockRecord *>(block.handle());
  return std::string(reinterpret_cast<const char *>(record->data), size_t(record->size));
}

}  // namespace

class RecordBlocks : public FolderItemTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool sizesKnown() const { return GetParam(); }
  void SetUp() override {
    if (!sizesKnown()) controls.withhold("memoryBlockGetSize");
    loadPlugin();
    notes = tree.file("Disk/notes.txt", "n");
    spec = BytesOf(method(item(notes), "FSSpecZKT"));
    ref = BytesOf(method(item(notes), "FSRefZKT"));
    folderRef = BytesOf(method(item(tree / "Disk"), "FSRefZKT"));
  }

  // The path of the item a global method makes from a block of these bytes, or "nil"; the name
  // method is given the leaf name, or nil without one.
  std::string make(const char *name, const std::string &bytes, const char *leaf = nullptr) {
    std::vector<Value> args = {host.memoryBlock(bytes)};
    if (std::string(name) == "NewFolderItemFSRefNameZKT") args.push_back(leaf ? str(leaf) : Value());
    Value made = global(name, args);
    return made.isNil() ? "nil" : pathOf(made);
  }

  TempFolder tree;
  std::string notes, spec, ref, folderRef;
};

TEST_P(RecordBlocks, EachMethodMakesTheItemItsRecordNames) {
  ASSERT_EQ(spec.size(), sizeof(FSSpec));
  ASSERT_EQ(ref.size(), sizeof(FSRef));
  controls.resetCounts();
  EXPECT_EQ(make("NewFolderItemFSSpecZKT", spec), notes);
  EXPECT_EQ(make("NewFolderItemFSRefZKT", ref), notes);
  EXPECT_EQ(make("NewFolderItemFSRefNameZKT", folderRef, "notes.txt"), notes);
  EXPECT_EQ(make("NewFolderItemFSRefNameZKT", ref), notes) << "without a name, the record's own item";
  // Bytes after the record are not part of it.
  EXPECT_EQ(make("NewFolderItemFSRefZKT", ref + std::string(16, '\xA5')), notes);
  EXPECT_EQ(make("NewFolderItemFSSpecZKT", spec + "x"), notes);
  EXPECT_GE(controls.lookups("memoryBlockGetSize"), 1) << "the size is asked for";
  EXPECT_EQ(controls.calls("memoryBlockGetSize") > 0, sizesKnown());
  EXPECT_EQ(controls.calls("memoryBlockGetPtr"), 6);
}

// A block one byte short of its record: refused where the host reports the size. Where it cannot,
// the block is taken as the record it is handed in as, so a full record whose size the host
// cannot tell is never refused (above); the short block itself is only made where it is refused,
// as reading it on the other host would go past its end.
class ShortRecordBlocks : public RecordBlocks {};

TEST_P(ShortRecordBlocks, AShortBlockIsRefusedWhenTheHostSaysItIsShort) {
  EXPECT_EQ(make("NewFolderItemFSSpecZKT", spec.substr(0, spec.size() - 1)), "nil");
  EXPECT_EQ(make("NewFolderItemFSRefZKT", ref.substr(0, ref.size() - 1)), "nil");
  EXPECT_EQ(make("NewFolderItemFSRefNameZKT", folderRef.substr(0, 79), "notes.txt"), "nil");
  EXPECT_EQ(make("NewFolderItemFSRefZKT", ""), "nil");
}

INSTANTIATE_TEST_SUITE_P(Hosts, RecordBlocks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "WithSizes" : "WithoutSizes"; });
INSTANTIATE_TEST_SUITE_P(HostsThatTellSizes, ShortRecordBlocks, ::testing::Values(true));
