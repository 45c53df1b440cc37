/*
 * Answers File Manager calls by way of the file catalog, which knows items by volume, node ID and
 * path. A call that starts from a path has the catalog resolve or look it up, while one that
 * starts from an FSRef or FSSpec has the catalog find the item behind the record. The resulting
 * item then supplies whatever the caller asked for: a path, a name, IDs or a new record. Arguments
 * are checked before the catalog is asked, and catalog errors are mostly passed on, with a few
 * turned into the code the caller expects.
 */
#include "platform/files.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/cf_internal.h"
#include "platform/file_catalog.h"
#include "platform/test_controls.h"

namespace {

using zkt::catalog::Item;

// An empty string stands for failure. Only ERANGE, a buffer too small, is worth another try, so
// the buffer doubles (4096, 8192 and so on) until the path fits.
std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  // The buffer is longer than the path in it; without this cut, size() would count the trailing
  // zeros too.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// The comparison leaves room for the terminator: a path of 10 bytes needs maxPathSize 11, and with
// 10 it gives paramErr and nothing is written. A maxPathSize of 0 is therefore refused for every
// path.
OSStatus WritePath(const std::string &path, UInt8 *out, UInt32 maxPathSize) {
  if (path.size() >= maxPathSize) return paramErr;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return noErr;
}

// The items a File Manager call looks up, kept by the thread from call to call: their paths are
// copied into room they already have rather than into allocations of their own. Each call that
// uses them is one that no other File Manager call makes, nor itself again.
struct KeptItems {
  Item item, parent;
};
// The reference stays good for the life of the thread, but the next use of the same member
// overwrites what it holds.
KeptItems &ThreadItems() {
  thread_local KeptItems items;
  return items;
}

// A leaf's UTF-16 units: how many there are (at most 255), and for a leaf that is not all ASCII
// the units themselves; false when the leaf has more or is not UTF-8. Most names are ASCII,
// whose units are its bytes and need no converter.
bool CountUnits(std::string_view leaf, size_t *count, std::u16string *units) {
  size_t ascii = 0;
  while (ascii < leaf.size() && static_cast<unsigned char>(leaf[ascii]) < 0x80) ++ascii;
  // For an ASCII leaf units is left as the caller passed it, empty, which is how WriteName later
  // knows to widen the bytes itself. An empty leaf comes this way too, with a count of 0.
  if (ascii == leaf.size()) {
    *count = ascii;
    return ascii <= 255;
  }
  // A Linux leaf of 255 bytes never has more than 255 units, but another route might.
  if (!zkt::UTF8ToUnits(std::string(leaf), units) || units->size() > 255) return false;
  *count = units->size();
  // Here the count differs from the byte length: a two-byte "é" is one unit, a four-byte character
  // outside the basic plane is two.
  return true;
}

// Takes what CountUnits gave for the same leaf. count must be at most 255, or the copy would
// overrun the record and the subtraction for the tail would wrap round.
void WriteName(std::string_view leaf, size_t count, const std::u16string &units, HFSUniStr255 *name) {
  name->length = static_cast<UInt16>(count);
  if (!units.empty())
    std::memcpy(name->unicode, units.data(), count * sizeof(UniChar));
  else
    for (size_t i = 0; i < count; ++i) name->unicode[i] = static_cast<unsigned char>(leaf[i]);
  // Clears the rest of the array so that nothing from the caller's earlier use of the record stays
  // behind the name.
  std::memset(name->unicode + count, 0, (255 - count) * sizeof(UniChar));
}

}  // namespace

OSStatus FSPathMakeRefWithOptions(const UInt8 *path, UInt32 options, FSRef *ref,
                                  Boolean *isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  // The option is a negative one, so the test is inverted: with the bit clear, a link as the last
  // component is followed.
  const zkt::catalog::Resolved resolved =
      zkt::catalog::Resolve(reinterpret_cast<const char *>(path),
                            (options & kFSPathMakeRefDoNotFollowLeafSymlink) == 0);
  if (resolved.status != noErr) return resolved.status;
  Item item;
  const OSStatus status = zkt::catalog::Enter(resolved.path, &item);
  if (status != noErr) return status;
  zkt::catalog::MakeRef(item, ref);
  if (isDirectory != nullptr) *isDirectory = item.isDirectory;
  return noErr;
}

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
  return FSPathMakeRefWithOptions(path, kFSPathMakeRefDefaultOptions, ref, isDirectory);
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) return paramErr;
  const Item *item;
  const OSStatus status = zkt::catalog::Find(ref, &item);
  if (status != noErr) return status;
  return WritePath(item->path, path, maxPathSize);
}

OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                       HFSUniStr255 *outName, FSSpec *fsSpec, FSRef *parentRef) {
  if (ref == nullptr) return paramErr;
  if (whichInfo != kFSCatInfoNone && catalogInfo == nullptr) return paramErr;
  const Item *found;
  OSStatus status = zkt::catalog::Find(ref, &found);
  if (status != noErr) return static_cast<OSErr>(status);
  // What names the item's folder must name the one it is in now.
  if (fsSpec != nullptr || parentRef != nullptr ||
      (catalogInfo != nullptr && (whichInfo & kFSCatInfoParentDirID) != 0)) {
    status = zkt::catalog::PlaceNow(&found);
    if (status != noErr) return static_cast<OSErr>(status);
  }
  // Bound only now because PlaceNow is given the pointer's address and may make it point to
  // another item.
  const Item &item = *found;

  const std::string_view leaf = outName != nullptr ? zkt::catalog::Leaf(item.path) : std::string_view();
  size_t units = 0;
  std::u16string wide;
  if (outName != nullptr && !CountUnits(leaf, &units, &wide)) return bdNamErr;
  const bool isRoot = item.nodeID == fsRtDirID;
  // Held with the item: the catalog keeps both for this thread.
  const Item *parent = nullptr;
  if (parentRef != nullptr && !isRoot) {
    status = zkt::catalog::FindNode(item.parentVRefNum, item.parentID, &parent);
    // A folder above a second mount point of a volume lies on another volume.
    if (status != noErr) {
      // Kept by the thread and not in this block, since parent still points to it when the FSRef
      // is made at the end.
      Item &above = ThreadItems().parent;
      status = zkt::catalog::Enter(zkt::catalog::Parent(item.path), &above);
      parent = &above;
    }
    if (status != noErr) return static_cast<OSErr>(status);
  }
  // Every answer is made before the first is written, so that a failure writes nothing.
  FSSpec spec;
  if (fsSpec != nullptr && !zkt::catalog::MakeSpec(item, &spec)) return bdNamErr;

  if (catalogInfo != nullptr && whichInfo != kFSCatInfoNone) {
    // Each bit selects one field, and fields not asked for keep their old contents. For example,
    // 0x0A fills nodeFlags and parentDirID only.
    if (whichInfo & kFSCatInfoNodeFlags)
      catalogInfo->nodeFlags = item.isDirectory ? kFSNodeIsDirectoryMask : 0;
    if (whichInfo & kFSCatInfoVolume) catalogInfo->volume = item.vRefNum;
    if (whichInfo & kFSCatInfoParentDirID) catalogInfo->parentDirID = item.parentID;
    if (whichInfo & kFSCatInfoNodeID) catalogInfo->nodeID = item.nodeID;
  }
  if (outName != nullptr) WriteName(leaf, units, wide, outName);
  if (fsSpec != nullptr) *fsSpec = spec;
  // parent is null for a root, for which no lookup was made, so this must test the same isRoot as
  // the lookup did.
  if (parentRef != nullptr) {
    if (isRoot)
      std::memset(parentRef, 0, sizeof *parentRef);
    else
      zkt::catalog::MakeRef(*parent, parentRef);
  }
  return noErr;
}

OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                         UInt32, FSRef *newRef) {
  if (parentRef == nullptr || newRef == nullptr || (name == nullptr && nameLength > 0))
    return paramErr;
  Item parent;
  OSStatus status = zkt::catalog::Find(parentRef, &parent);
  if (status != noErr) return static_cast<OSErr>(status);
  if (!parent.isDirectory) return fnfErr;
  std::string leaf;
  // The length is tested first, so a null name, possible only with length 0, is never read. The
  // other tests keep the name a single leaf: ".." or a '/' would lead out of the folder, and a
  // zero inside would end the path early for calls that take C strings.
  if (nameLength == 0 || nameLength > 255 ||
      !zkt::UnitsToUTF8(std::u16string(reinterpret_cast<const char16_t *>(name), nameLength), &leaf) ||
      leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos)
    return bdNamErr;
  Item item;
  status = zkt::catalog::Enter(zkt::catalog::Join(parent.path, leaf), &item);
  if (status != noErr) return static_cast<OSErr>(status);
  zkt::catalog::MakeRef(item, newRef);
  return noErr;
}

OSErr FSpMakeFSRef(const FSSpec *source, FSRef *newRef) {
  if (source == nullptr || newRef == nullptr) return paramErr;
  Item item;
  const OSStatus status = zkt::catalog::ResolveSpec(source, &item, nullptr);
  if (status != noErr) return static_cast<OSErr>(status);
  zkt::catalog::MakeRef(item, newRef);
  return noErr;
}

OSErr FSMakeFSSpec(FSVolumeRefNum vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec *spec) {
  if (spec == nullptr) return paramErr;
  Item folder;
  OSStatus status;
  // Both numbers must be 0 to mean the current directory; a 0 in only one of them goes to the
  // catalog as it is.
  if (vRefNum == 0 && dirID == 0) {
    const std::string current = CurrentDirectory();
    if (current.empty()) return fnfErr;
    const zkt::catalog::Resolved resolved = zkt::catalog::Resolve(current);
    if (resolved.status != noErr) return static_cast<OSErr>(resolved.status);
    status = zkt::catalog::Enter(resolved.path, &folder);
  } else {
    status = zkt::catalog::FindNode(vRefNum, static_cast<UInt32>(dirID), &folder);
    // What was not found here is the folder, and fnfErr would tell the caller that only the leaf
    // is missing.
    if (status == fnfErr) status = dirNFErr;
  }
  if (status != noErr) return static_cast<OSErr>(status);
  if (fileName == nullptr || fileName[0] == 0) {
    return zkt::catalog::MakeSpec(folder, spec) ? noErr : bdNamErr;
  }
  if (!folder.isDirectory) return dirNFErr;
  // The first byte is the length. At most 59 bytes plus that one take 60 of the field's 64, which
  // leaves the last four for the process mark.
  if (fileName[0] > kFSSpecNameMax) return bdNamErr;
  FSSpec wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.vRefNum = folder.vRefNum;
  wanted.parID = static_cast<SInt32>(folder.nodeID);
  std::memcpy(wanted.name, fileName, static_cast<size_t>(fileName[0]) + 1);
  // The mark has to be in place before ResolveSpec, as a record without it names nothing, and
  // after the clearing above, which would wipe it.
  zkt::catalog::MarkSpec(&wanted);
  Item item;
  std::string missing;
  status = zkt::catalog::ResolveSpec(&wanted, &item, &missing);
  // Made from the item found, not copied from wanted, so that spec carries the catalog's own name
  // for it.
  if (status == noErr) return zkt::catalog::MakeSpec(item, spec) ? noErr : bdNamErr;
  if (status != fnfErr) return static_cast<OSErr>(status);
  // Only the leaf is missing: the record is filled all the same, as on the Mac.
  *spec = wanted;
  return fnfErr;
}

OSErr ZKTPlatformFSSpecMakePath(const FSSpec *spec, UInt8 *path, UInt32 maxPathSize) {
  if (spec == nullptr || path == nullptr) return paramErr;
  Item item;
  std::string missing;
  const OSStatus status = zkt::catalog::ResolveSpec(spec, &item, &missing);
  if (status == noErr) return static_cast<OSErr>(WritePath(item.path, path, maxPathSize));
  if (status != fnfErr) return static_cast<OSErr>(status);
  // With only the leaf missing, the path it would have is written and fnfErr still returned; if
  // that path does not fit, the caller gets paramErr instead and can tell that nothing was
  // written.
  const OSStatus written = WritePath(missing, path, maxPathSize);
  return static_cast<OSErr>(written == noErr ? fnfErr : written);
}

OSErr ZKTPlatformKnownPathMakeFSSpec(const UInt8 *path, FSSpec *spec) {
  if (path == nullptr || spec == nullptr) return paramErr;
  Item &item = ThreadItems().item;
  const OSStatus status = zkt::catalog::FindKnownPath(reinterpret_cast<const char *>(path), &item);
  if (status != noErr) return static_cast<OSErr>(status);
  // fnfErr, not bdNamErr, because to the caller it means taking the longer way through an FSRef.
  if (!zkt::catalog::MakeSpec(item, spec)) return fnfErr;
  zkt::catalog::NoteLook(*spec, item);
  return noErr;
}

Boolean ZKTPlatformLeafMakeFSSpecName(const UInt8 *leaf, UInt32 length, StringPtr name) {
  if (leaf == nullptr || name == nullptr || length == 0) return false;
  return zkt::catalog::LeafSpecName(std::string_view(reinterpret_cast<const char *>(leaf), length), name);
}

OSErr ZKTPlatformKnownPathMakeRef(const UInt8 *path, FSRef *ref) {
  if (path == nullptr || ref == nullptr) return paramErr;
  // Filled aside so that ref keeps its contents when the path is not known.
  FSRef made;
  const OSStatus status = zkt::catalog::MakeRefOfKnownPath(reinterpret_cast<const char *>(path), &made);
  if (status != noErr) return static_cast<OSErr>(status);
  *ref = made;
  return noErr;
}

OSErr ZKTPlatformFolderRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) return paramErr;
  const Item *item;
  const OSStatus status = zkt::catalog::Find(ref, &item);
  if (status != noErr) return static_cast<OSErr>(status);
  // Tested before the path is written, so a record of a file leaves the buffer untouched.
  if (!item->isDirectory) return dirNFErr;
  return static_cast<OSErr>(WritePath(item->path, path, maxPathSize));
}

void ZKTPlatformSetFileHandlesEnabled(Boolean enabled) { zkt::catalog::SetHandlesEnabled(enabled != 0); }

Boolean ZKTPlatformFileHandlesUsable(void) { return zkt::catalog::HandlesUsable(); }
