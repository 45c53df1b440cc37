#include "folderitem/folder_item_conversions.h"

#include <unistd.h>

#include "folderitem/paths_and_names.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "text/text_views.h"

namespace {

void RaiseNil(const char *message) { RaiseException("NilObjectException", message, kREALEncodingASCII); }

// The first `size` bytes of a block as a record; null when the host says the block is shorter,
// so that a record is never read past the end of a block of known size. A host that cannot say
// how much a block holds is trusted with the data pointer alone, as the record's own size is all
// these methods rely on.
const void *RecordIn(REALmemoryBlock block, int32_t size) {
  bool reported = false;
  int32_t held = REALMemoryBlockGetSize(block, &reported);
  if (reported && held < size) return nullptr;
  return REALMemoryBlockGetPtr(block);
}

// REALFolderItemFromFSRef, in line in NewFolderItemFSRef too: each File Manager call here looks at
// an item with a system call, after which each return into a frame made before it is mispredicted.
[[gnu::always_inline]] inline REALfolderItem FolderItemOfRef(const FSRef *ref) {
  FSCatalogInfo info;
  FSRef folder;
  if (FSGetCatalogInfo(ref, kFSCatInfoNodeID, &info, nullptr, nullptr, &folder) == noErr) {
    // A volume's root has no folder: a record that designates nothing sends it the FSSpec way.
    if (info.nodeID == fsRtDirID) ClearMemory(&folder, sizeof folder);
    HFSUniStr255 name;
    OSErr nameResult = FSGetCatalogInfo(ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr);
    OSErr folderResult = FSGetCatalogInfo(&folder, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr);
    if (nameResult == noErr && folderResult == noErr) return REALFolderItemFromParentFSRef(&folder, &name);
  }
  FSSpec spec;
  if (FSGetCatalogInfo(ref, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr) != noErr) return nullptr;
  return REALFolderItemFromFSSpec(&spec);
}

}  // namespace

bool rbchdir(REALfolderItem path) {
  if (path == nullptr) {
    RaiseNil("folderitem is nil");
    return false;
  }
  rbPath holder(path);
  const char *unixPath = holder.GetUnixPath();
  return unixPath != nullptr && chdir(unixPath) == 0;
}

REALmemoryBlock getFSSpec(REALfolderItem item) {
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, item)) return nullptr;
  return REALBuildMemoryblock(&spec, sizeof spec);
}

REALmemoryBlock getFSRef(REALfolderItem item) {
  FSRef ref;
  if (!REALFSRefFromFolderItem(item, &ref, nullptr)) return nullptr;
  return REALBuildMemoryblock(&ref, sizeof ref);
}

REALmemoryBlock getFSRef2(REALfolderItem item, REALstring *name) {
  if (*name == nullptr) return getFSRef(item);
  FSRef folder;
  HFSUniStr255 leaf;
  if (!REALFSRefFromFolderItem(item, &folder, &leaf)) return nullptr;
  // Both results are made before the variable changes, so that a failure leaves it as it was.
  REALstring leafName = GetHFSUniStr255(leaf);
  if (leafName == nullptr && leaf.length != 0) return nullptr;
  REALmemoryBlock block = REALBuildMemoryblock(&folder, sizeof folder);
  if (block == nullptr) {
    if (leafName != nullptr) REALUnlockString(leafName);
    return nullptr;
  }
  // The variable owns its string: the one it held is given up before the name takes its place.
  REALUnlockString(*name);
  *name = leafName;
  return block;
}

REALfolderItem NewFolderItemFSSpec(REALmemoryBlock fsspec) {
  if (fsspec == nullptr) {
    RaiseNil("memoryblock is nil");
    return nullptr;
  }
  const void *record = RecordIn(fsspec, sizeof(FSSpec));
  if (record == nullptr) return nullptr;
  return REALFolderItemFromFSSpec(static_cast<const FSSpec *>(record));
}

REALfolderItem NewFolderItemFSRef(REALmemoryBlock fsref) {
  if (fsref == nullptr) {
    RaiseNil("memoryblock is nil");
    return nullptr;
  }
  const void *record = RecordIn(fsref, sizeof(FSRef));
  if (record == nullptr) return nullptr;
  return FolderItemOfRef(static_cast<const FSRef *>(record));
}

REALfolderItem NewFolderItemFSRef2(REALmemoryBlock fsref, REALstring name) {
  if (fsref == nullptr) {
    RaiseNil("memoryblock is nil");
    return nullptr;
  }
  HFSUniStr255 leaf;
  if (name != nullptr && !FillHFSUniStr255(name, leaf)) return nullptr;
  const void *record = RecordIn(fsref, sizeof(FSRef));
  if (record == nullptr) return nullptr;
  const auto *ref = static_cast<const FSRef *>(record);
  return name != nullptr ? REALFolderItemFromParentFSRef(ref, &leaf) : REALFolderItemFromFSRef(ref);
}

REALfolderItem REALFolderItemFromFSRef(const FSRef *ref) { return FolderItemOfRef(ref); }
