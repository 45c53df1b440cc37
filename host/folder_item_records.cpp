#include "host/folder_item_records.h"

#include <climits>
#include <cstring>
#include <string>

#include "host/encodings.h"
#include "host/folder_items.h"
#include "host/service_support.h"
#include "platform/files.h"

namespace zkthost::svc {
namespace {

// The path of a folder item argument; a handle that is not a live folder item is a fault.
std::optional<std::string> pathArgument(Host &h, const void *item, const char *service) {
  if (objectArgument(h, item, service) == nullptr) return std::nullopt;
  auto path = folderItemPath(h, item);
  if (!path) h.ledger().fault(std::string(service) + ": an object that is not a folder item");
  return path;
}

const UInt8 *bytesOf(const std::string &path) { return reinterpret_cast<const UInt8 *>(path.c_str()); }

// The item at the path itself: a symbolic link as the last component is the link, as the
// folder item keeps it.
bool refOfItem(const std::string &path, FSRef *ref) {
  // An item the catalog already keeps under this very path needs no walk of its folders.
  return ZKTPlatformKnownPathMakeRef(bytesOf(path), ref) == noErr ||
         FSPathMakeRefWithOptions(bytesOf(path), kFSPathMakeRefDoNotFollowLeafSymlink, ref, nullptr) == noErr;
}

// The FSSpec of the item at path, existing or not; false when its folder is missing or no folder.
bool specOfPath(const std::string &path, FSSpec *spec) {
  // An item the catalog already keeps under this very path needs no walk of its folders.
  if (ZKTPlatformKnownPathMakeFSSpec(bytesOf(path), spec) == noErr) return true;
  FSRef ref;
  if (refOfItem(path, &ref)) return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr) == noErr;

  // An item that does not exist: named by its folder and its leaf, which has no node ID that a
  // mangled name could carry, so it must fit the record as it is.
  FSRef folder;
  FSCatalogInfo info;
  if (path == "/" || FSPathMakeRef(bytesOf(std::string(parentOf(path))), &folder, nullptr) != noErr) return false;
  if (FSGetCatalogInfo(&folder, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr)
    return false;
  auto leaf = convertText(leafOf(path), kEncodingUTF8, kEncodingMacRoman);
  if (!leaf || leaf->empty() || leaf->size() > kFSSpecNameMax) return false;
  Str255 name;
  name[0] = UInt8(leaf->size());
  for (size_t i = 0; i < leaf->size(); ++i) name[1 + i] = (*leaf)[i] == ':' ? '/' : UInt8((*leaf)[i]);
  // fnfErr is the missing leaf, with the record filled; a folder that is a file is dirNFErr.
  OSErr err = FSMakeFSSpec(info.volume, SInt32(info.nodeID), name, spec);
  return err == noErr || err == fnfErr;
}

// The name as it is when all of it is ASCII, which UTF-8 spells alike; nothing otherwise.
std::optional<std::string> asciiOf(const UniChar *units, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    if (units[i] >= 0x80) return std::nullopt;
    bytes[i] = char(units[i]);
  }
  return bytes;
}

}  // namespace

int REALFSSpecFromFolderItem(void *spec, void *item) {
  Host &h = serving(Service::REALFSSpecFromFolderItem);
  auto path = pathArgument(h, item, "REALFSSpecFromFolderItem");
  if (!path || spec == nullptr || plannedFailure(h, Failure::FSSpecFromFolderItem)) return booleanAnswer(false);
  // Made in a record of the host's own and copied out only when complete, so that a failure
  // leaves the caller's bytes as they were.
  FSSpec made;
  if (!specOfPath(*path, &made)) return booleanAnswer(false);
  memcpy(spec, &made, sizeof made);
  return booleanAnswer(true);
}

void *FolderItemFromFSSpec(const void *spec) {
  Host &h = serving(Service::FolderItemFromFSSpec);
  if (spec == nullptr || plannedFailure(h, Failure::FolderItemFromFSSpec)) return nullptr;
  UInt8 path[PATH_MAX];
  // fnfErr is a missing leaf in an existing folder, whose path is written all the same.
  OSErr err = ZKTPlatformFSSpecMakePath(static_cast<const FSSpec *>(spec), path, sizeof path);
  if (err != noErr && err != fnfErr) return nullptr;
  return makeFolderItem(h, reinterpret_cast<const char *>(path)).disown();
}

int REALFSRefFromFolderItem(void *item, void *ref, void *name) {
  Host &h = serving(Service::REALFSRefFromFolderItem);
  auto path = pathArgument(h, item, "REALFSRefFromFolderItem");
  if (!path || ref == nullptr || plannedFailure(h, Failure::FSRefFromFolderItem)) return booleanAnswer(false);
  auto *out = static_cast<FSRef *>(ref);
  if (name == nullptr) return booleanAnswer(refOfItem(*path, out));

  if (*path == "/") return booleanAnswer(false);
  auto units = convertText(leafOf(*path), kEncodingUTF8, kEncodingUTF16);
  if (!units || units->size() / 2 > 255) return booleanAnswer(false);
  FSRef folder;
  Boolean isFolder = false;
  // A regular file above the item is no folder to hand out.
  if (FSPathMakeRef(bytesOf(std::string(parentOf(*path))), &folder, &isFolder) != noErr || !isFolder)
    return booleanAnswer(false);
  auto *record = static_cast<HFSUniStr255 *>(name);
  *out = folder;
  record->length = UInt16(units->size() / 2);
  memcpy(record->unicode, units->data(), units->size());
  return booleanAnswer(true);
}

void *REALFolderItemFromParentFSRef(const void *parentRef, const void *name) {
  Host &h = serving(Service::REALFolderItemFromParentFSRef);
  if (parentRef == nullptr || name == nullptr || plannedFailure(h, Failure::FolderItemFromParentFSRef)) return nullptr;
  UInt8 folderPath[PATH_MAX];
  if (ZKTPlatformFolderRefMakePath(static_cast<const FSRef *>(parentRef), folderPath, sizeof folderPath) != noErr)
    return nullptr;

  const auto *record = static_cast<const HFSUniStr255 *>(name);
  if (record->length == 0 || record->length > 255) return nullptr;
  auto leaf = asciiOf(record->unicode, record->length);
  if (!leaf)
    leaf = convertText({reinterpret_cast<const char *>(record->unicode), size_t(record->length) * 2}, kEncodingUTF16,
                       kEncodingUTF8);
  // Only a name of one entry inside the folder; anything else would lead elsewhere.
  if (!leaf || *leaf == "." || *leaf == ".." || leaf->find('/') != std::string::npos ||
      leaf->find('\0') != std::string::npos)
    return nullptr;
  std::string path(reinterpret_cast<const char *>(folderPath));
  return makeFolderItem(h, (path == "/" ? "" : path) + "/" + *leaf).disown();
}

}  // namespace zkthost::svc
