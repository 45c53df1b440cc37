#include "host/services/file_manager_services.h"

#include <climits>
#include <cstring>
#include <string>

#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/services/service_support.h"
#include "platform/files.h"

namespace zkthost::svc {
namespace {

// The path of a folder item argument, as text and as a C string: the item's own bytes where a
// zero ends them, else a copy. A handle that is not a live folder item is a fault, and leaves
// the argument false.
class PathArgument {
 public:
  PathArgument(Host &h, const void *item, const char *service) {
    const ObjectRecord *object = objectArgument(h, item, service);
    if (object == nullptr) return;
    auto view = folderItemPathView(h, object);
    if (!view) {
      h.ledger().fault(std::string(service) + ": an object that is not a folder item");
      return;
    }
    if (!view->zeroEnded) {
      copy_ = view->path;
      view->path = copy_;
    }
    text_ = view->path;
    valid_ = true;
  }
  PathArgument(const PathArgument &) = delete;
  PathArgument &operator=(const PathArgument &) = delete;

  explicit operator bool() const { return valid_; }
  std::string_view text() const { return text_; }
  const UInt8 *bytes() const { return reinterpret_cast<const UInt8 *>(text_.data()); }

 private:
  bool valid_ = false;
  std::string copy_;
  std::string_view text_;
};

const UInt8 *bytesOf(const std::string &path) { return reinterpret_cast<const UInt8 *>(path.c_str()); }

// The item at the path itself: a symbolic link as the last component is the link, as the
// folder item keeps it.
bool refOfItem(const PathArgument &path, FSRef *ref) {
  // An item the catalog already keeps under this very path needs no walk of its folders.
  return ZKTPlatformKnownPathMakeRef(path.bytes(), ref) == noErr ||
         FSPathMakeRefWithOptions(path.bytes(), kFSPathMakeRefDoNotFollowLeafSymlink, ref, nullptr) == noErr;
}

// The FSSpec of the item at path, existing or not; false when its folder is missing or no folder.
bool specOfPath(const PathArgument &item, FSSpec *spec) {
  // An item the catalog already keeps under this very path needs no walk of its folders.
  if (ZKTPlatformKnownPathMakeFSSpec(item.bytes(), spec) == noErr) return true;
  // Where the catalog cannot vouch for the folder it keeps the item in, the path is walked in
  // full, which places the item again.
  FSRef ref;
  if (FSPathMakeRefWithOptions(item.bytes(), kFSPathMakeRefDoNotFollowLeafSymlink, &ref, nullptr) == noErr)
    return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, spec, nullptr) == noErr;

  // An item that does not exist: named by its folder and its leaf, which has no node ID that a
  // mangled name could carry, so it must fit the record as it is.
  const std::string_view path = item.text();
  FSRef folder;
  FSCatalogInfo info;
  if (path == "/" || FSPathMakeRef(bytesOf(std::string(parentOf(path))), &folder, nullptr) != noErr) return false;
  if (FSGetCatalogInfo(&folder, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr)
    return false;
  const std::string_view leaf = leafOf(path);
  Str255 name;
  if (!ZKTPlatformLeafMakeFSSpecName(reinterpret_cast<const UInt8 *>(leaf.data()), UInt32(leaf.size()), name))
    return false;
  // fnfErr is the missing leaf, with the record filled; a folder that is a file is dirNFErr.
  OSErr err = FSMakeFSSpec(info.volume, SInt32(info.nodeID), name, spec);
  return err == noErr || err == fnfErr;
}

// The name's bytes written to out when all of it is ASCII, which UTF-8 spells alike; false
// (out's bytes then of no meaning) otherwise.
bool asciiInto(const UniChar *units, size_t count, UInt8 *out) {
  for (size_t i = 0; i < count; ++i) {
    if (units[i] >= 0x80) return false;
    out[i] = UInt8(units[i]);
  }
  return true;
}

}  // namespace

int REALFSSpecFromFolderItem(void *spec, void *item) {
  Host &h = serving(Service::REALFSSpecFromFolderItem);
  const PathArgument path(h, item, "REALFSSpecFromFolderItem");
  if (!path || spec == nullptr || plannedFailure(h, Failure::FSSpecFromFolderItem)) return booleanAnswer(false);
  // Made in a record of the host's own and copied out only when complete, so that a failure
  // leaves the caller's bytes as they were.
  FSSpec made;
  if (!specOfPath(path, &made)) return booleanAnswer(false);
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
  const PathArgument path(h, item, "REALFSRefFromFolderItem");
  if (!path || ref == nullptr || plannedFailure(h, Failure::FSRefFromFolderItem)) return booleanAnswer(false);
  auto *out = static_cast<FSRef *>(ref);
  if (name == nullptr) return booleanAnswer(refOfItem(path, out));

  if (path.text() == "/") return booleanAnswer(false);
  auto units = convertText(leafOf(path.text()), kEncodingUTF8, kEncodingUTF16);
  if (!units || units->size() / 2 > 255) return booleanAnswer(false);
  FSRef folder;
  Boolean isFolder = false;
  // A regular file above the item is no folder to hand out.
  if (FSPathMakeRef(bytesOf(std::string(parentOf(path.text()))), &folder, &isFolder) != noErr || !isFolder)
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
  // The item's path is made where the folder's was written, with no copy of either: the folder,
  // a slash, the leaf.
  size_t length = strlen(reinterpret_cast<const char *>(folderPath));
  if (length == 1) length = 0;  // the root: its children are "/" and the leaf
  folderPath[length++] = '/';
  std::string_view leaf;
  std::optional<std::string> converted;
  if (length + record->length <= sizeof folderPath && asciiInto(record->unicode, record->length, folderPath + length)) {
    leaf = {reinterpret_cast<const char *>(folderPath + length), record->length};
  } else {
    converted = convertText({reinterpret_cast<const char *>(record->unicode), size_t(record->length) * 2},
                            kEncodingUTF16, kEncodingUTF8);
    if (!converted) return nullptr;
    leaf = *converted;
  }
  // Only a name of one entry inside the folder; anything else would lead elsewhere.
  if (leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos ||
      leaf.find('\0') != std::string_view::npos)
    return nullptr;
  // The catalog's path of a folder is canonical, and so the item's is normal.
  if (!converted)
    return makeFolderItemOfNormalPath(h, {reinterpret_cast<const char *>(folderPath), length + leaf.size()}).disown();
  std::string path(reinterpret_cast<const char *>(folderPath), length);
  return makeFolderItemOfNormalPath(h, path.append(leaf)).disown();
}

}  // namespace zkthost::svc
