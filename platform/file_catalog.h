// Inside the platform library only: the process-wide catalog behind FSRefs and FSSpecs.
// Items are keyed by device and inode, so a path that comes to name another item is
// not mistaken for the one catalogued. Each volume (a file system, as the mount table names it)
// gets a reference number (-100, -101, ...) and its root folder node ID 2; other items get node IDs from 16
// up, for the life of the process. An FSRef carries a mark of this process, the
// volume, the node ID, the device and the inode, so equal items give byte-identical
// FSRefs and a record from elsewhere is told apart.
#ifndef ZKT_PLATFORM_FILE_CATALOG_H
#define ZKT_PLATFORM_FILE_CATALOG_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/mount_table.h"

namespace zkt::catalog {

OSStatus StatusForErrno(int error);

// The canonical absolute form of path: symbolic links resolved (with followLeaf false,
// all but the last component), or the File Manager error explaining why there is none.
struct Resolved {
  OSStatus status;
  std::string path;
  bool isDirectory;
};
Resolved Resolve(const std::string &path, bool followLeaf = true);

// Room for the kernel's file handle of an item in an FSRef.
constexpr size_t kHandleRoom = 36;

// Laid out in two cache lines, those a look at the item and its record read: what tells the item
// (device, inode, birth) and where it is (path, folder) in the first, its handle in the second.
struct alignas(64) Item {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // absolute, spelled as on disk
  // The item's birth where the file system keeps it: what tells a new file that was given a
  // deleted one's inode from the item.
  SInt64 birthSeconds = 0;
  UInt32 birthNanoseconds = 0;
  FSVolumeRefNum vRefNum = 0;
  bool hasBirth = false;
  bool isDirectory = false;
  UInt32 nodeID = 0;
  UInt32 parentID = 0;  // fsRtParID for a volume's root
  // The item's status-change time when it was last seen inside folder parentID. Renaming,
  // moving, linking and unlinking an item each change that time, so while it stands the item
  // is still where it was; with one link (or as a folder, which has one place only) that is in
  // that folder, whatever path leads there now. -1 while the time seen was too recent for a
  // later change to be sure to stamp another one.
  SInt64 inFolderSeconds = -1;
  UInt32 inFolderNanoseconds = 0;
  // The kernel's handle of the item (name_to_handle_at), none when handleLength is 0. The kernel's
  // handle types are all below 256; a handle of a type beyond 16 bits is not kept.
  UInt16 handleType = 0;
  // The volume of folder parentID: another volume than the item's own when the item is a mount
  // point in another volume's folder (node ID 2 is the root of every volume).
  FSVolumeRefNum parentVRefNum = 0;
  UInt8 handleLength = 0;
  bool isLink = false;  // a symbolic link that is itself the item
  bool isFile = false;  // a regular file
  std::array<UInt8, kHandleRoom> handle = {};
};
static_assert(sizeof(Item) <= 128, "an item fills two cache lines at most");

// Catalogs the existing item at a canonical path (and the folders above it).
OSStatus Enter(const std::string &canonicalPath, Item *item);
void MakeRef(const Item &item, FSRef *ref);
// Enter and MakeRef in one.
OSStatus MakeRef(const std::string &canonicalPath, FSRef *ref);

// What one statx call tells of the item at a path (a link itself, not what it points to).
struct Look {
  bool found;
  int error;
  dev_t device;
  ino_t inode;
  mode_t mode;
  bool hasBirth;  // the file system keeps birth times
  SInt64 birthSeconds;
  UInt32 birthNanoseconds;
  UInt32 links;
  SInt64 changeSeconds;  // the status-change time
  UInt32 changeNanoseconds;
  bool hasMountId;  // the kernel tells the mount the item was reached through
  UInt64 mountId;
};

// In line wherever it is used, and so are the finds below that look: the return into a frame made
// before a system call is one the processor mispredicts once the call is back, so each frame
// between the call and the code that uses its answer costs a stall.
[[gnu::always_inline]] inline Look LookAt(const char *path) {
  struct statx info;
  Look look{};
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &info) != 0) {
    look.error = errno;
    return look;
  }
  look.found = true;
  look.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  look.inode = static_cast<ino_t>(info.stx_ino);
  look.mode = info.stx_mode;
  look.hasBirth = (info.stx_mask & STATX_BTIME) != 0;
  look.birthSeconds = info.stx_btime.tv_sec;
  look.birthNanoseconds = info.stx_btime.tv_nsec;
  look.links = info.stx_nlink;
  look.changeSeconds = info.stx_ctime.tv_sec;
  look.changeNanoseconds = info.stx_ctime.tv_nsec;
  look.hasMountId = mounts::GaveMountId(info);
  look.mountId = info.stx_mnt_id;
  return look;
}

// Whether a look shows the catalogued item itself: its inode, and where the file system keeps
// birth times, its birth, so that a new file that was given a deleted one's inode is not it.
inline bool Shows(const Look &look, const Item &item) {
  return look.found && look.device == item.device && look.inode == item.inode &&
         (!item.hasBirth || (look.hasBirth && look.birthSeconds == item.birthSeconds &&
                             look.birthNanoseconds == item.birthNanoseconds));
}

[[gnu::always_inline]] inline bool StillThere(const Item &item) { return Shows(LookAt(item.path.c_str()), item); }

// The two halves of Find, around its look at the item. Recall makes no system call: it settles a
// record that names nothing, or one of another process, by itself (*settled true, the answer in
// its result and *item); otherwise *item is the item of the record as this thread keeps it, to be
// looked at. Settle takes that look's answer where it does not decide alone (a file system without
// birth times, an item moved or gone).
OSStatus Recall(const FSRef *ref, const Item **item, bool *settled);
OSStatus Settle(const Item *item, bool there, const Item **found);

// The item a record designates, nsvErr for a record no catalog issued, fnfErr when the item
// is gone. Where the kernel opens file handles (CAP_DAC_READ_SEARCH), the record follows
// its item through renames and moves within its volume, a deleted item stays gone even when
// its inode is reused, and a record of another process resolves to the same item; elsewhere
// the item is checked to be still at the path where it was catalogued, and a record of
// another process is refused. The item is the one this thread keeps, without a copy, valid until
// the thread has found two more (by record, by node ID or by MakeRefOfKnownPath), so that a call
// can hold an item and its folder at once. Only a successful find sets *found.
[[gnu::always_inline]] inline OSStatus Find(const FSRef *ref, const Item **found) {
  const Item *item;
  bool settled;
  const OSStatus status = Recall(ref, &item, &settled);
  if (settled) {
    if (status == noErr) *found = item;
    return status;
  }
  // Where the record was made, the item itself (its birth tells a reused inode): one look.
  const bool there = StillThere(*item);
  if (there && item->hasBirth) {
    *found = item;
    return noErr;
  }
  return Settle(item, there, found);
}
// The same with a copy.
OSStatus Find(const FSRef *ref, Item *item);
// Makes sure a found item's folder (its parentID) is the one it is in now: a folder moved away and
// another put in its place, with the item moved into that, leaves the path of the item as it was
// but not its folder. One look at the catalogued folder; only where that is not at the item's
// path's folder is the item entered again (*item then points to the item as it is now, kept as
// Find keeps its items).
OSStatus PlaceNow(const Item **item);

// Switches the route through file handles on or off (a test control).
void SetHandlesEnabled(bool enabled);
// Whether records are resolved through file handles here.
bool HandlesUsable();

// The catalogued item of a node ID on a volume as this thread keeps it, before any look at it;
// nsvErr for an unknown volume, fnfErr for an unknown node.
OSStatus RecallNode(FSVolumeRefNum vRefNum, UInt32 nodeID, const Item **item);
// The root of a volume no longer at the folder where it was first met (unmounted there, moved, a
// bind mount of it gone): found again at another mount point of its file system that shows it,
// from the mount table as it is now, and kept there; nsvErr for an unknown volume, fnfErr when no
// mount shows it. Kept as Find keeps its items.
OSStatus FindMovedRoot(FSVolumeRefNum vRefNum, const Item **found);
// The item of a node ID on a volume, checked likewise (nsvErr for an unknown volume,
// fnfErr for an unknown node or a vanished item), kept as Find keeps its items.
[[gnu::always_inline]] inline OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, const Item **found) {
  const Item *item;
  const OSStatus status = RecallNode(vRefNum, nodeID, &item);
  if (status != noErr) return status;
  if (!StillThere(*item)) return nodeID == fsRtDirID ? FindMovedRoot(vRefNum, found) : fnfErr;
  *found = item;
  return noErr;
}
OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, Item *item);

// The item at an absolute path when the catalog already keeps it under exactly that path and
// the folder above it is still the one catalogued there: then the item and its parent are
// those Enter would give for the path's canonical form, found with one look at the item rather
// than a walk of every component. Only where the item itself cannot tell that it is still in
// that folder (it has been changed since it was seen there, or has other links) is the folder
// looked at too. fnfErr whenever this cannot be told so; the caller then resolves the path in
// full.
OSStatus FindKnownPath(const char *path, Item *item);
// The record of the item kept under exactly that path, with one look at the item (its folder is
// no part of the record); fnfErr as for FindKnownPath.
OSStatus MakeRefOfLook(const char *path, const Look &look, FSRef *ref);
[[gnu::always_inline]] inline OSStatus MakeRefOfKnownPath(const char *path, FSRef *ref) {
  const Look look = LookAt(path);
  if (!look.found) return fnfErr;
  return MakeRefOfLook(path, look, ref);
}

// What the last record this thread made of an item known by its path (FindKnownPath's look)
// established: the record and the item. A File Manager call that follows at once (the
// rest of one method of script code) takes the item as seen rather than looking again, where
// what it does next finds out anyway what is there now (an open, a statfs). The look stands
// only for its own record, only once, and only for a millisecond; otherwise RecentLook
// answers false and the caller looks for itself.
constexpr long kRecentLookNanoseconds = 1000000;
void NoteLook(const FSSpec &spec, const Item &item);
bool RecentLook(const FSSpec *spec, Item *item);
// The same for a volume: the item of the last look, when it lies on vRefNum.
bool RecentLookOnVolume(FSVolumeRefNum vRefNum, Item *item);

// The root folder of a volume the catalog knows; false for an unknown reference number.
bool VolumeRoot(FSVolumeRefNum vRefNum, std::string *rootPath);

// The last component of a path ("" for "/"), as a view into it.
std::string_view Leaf(std::string_view path);
std::string Parent(const std::string &path);

// The item's FSSpec name: its leaf in Mac Roman (':' shown as '/'), or, when that does
// not fit in 63 bytes or Mac Roman lacks a character, a mangled name: a prefix of the
// leaf, '#', the node ID in hexadecimal and the extension where it fits, chosen so that it
// names no existing entry of the folder. false (nothing written) when no such name is left.
bool SpecName(const Item &item, StringPtr name);
// The FSSpec name of a leaf (UTF-8) as it is: Mac Roman, ':' given as '/', at most
// kFSSpecNameMax bytes (a volume root's empty leaf gives an empty name); false (nothing
// written) for a longer one, or one Mac Roman cannot spell both ways. The one place where that
// naming is done.
bool LeafSpecName(std::string_view leaf, StringPtr name);
bool MakeSpec(const Item &item, FSSpec *spec);

// Marks a record as made by this process; only marked records name anything.
void MarkSpec(FSSpec *spec);
bool SpecMarked(const FSSpec *spec);

// The leaf an FSSpec name spells (Mac Roman to UTF-8, '/' to ':'); false for a name
// holding ':' or a zero byte, an empty one, "." and "..".
bool LeafOfSpecName(ConstStr255Param name, std::string *leaf);

// The catalogued child of folder parentID whose mangled name is name; false when name
// is no mangled name the catalog gave out there.
bool FindMangled(ConstStr255Param name, const Item &parent, Item *item);

// The item an FSSpec names (nsvErr for one another process made). fnfErr only when the leaf is missing from an existing folder,
// with *missingPath (if not NULL) set to the path it would have; dirNFErr when the folder
// is unknown, gone or not a folder; nsvErr for an unknown volume.
OSStatus ResolveSpec(const FSSpec *spec, Item *item, std::string *missingPath);

// path + "/" + leaf, without doubling the slash of the root.
std::string Join(const std::string &folder, const std::string &leaf);

}  // namespace zkt::catalog

#endif
