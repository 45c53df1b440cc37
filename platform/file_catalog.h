// Inside the platform library only: the process-wide catalog behind FSRefs and FSSpecs.
// Items are keyed by device and inode, so a path that comes to name another item is
// not mistaken for the one catalogued. Each volume (device) gets a reference number
// (-100, -101, ...) and its root folder node ID 2; other items get node IDs from 16
// up, for the life of the process. An FSRef carries a mark of this process, the
// volume, the node ID, the device and the inode, so equal items give byte-identical
// FSRefs and a record from elsewhere is told apart.
#ifndef ZKT_PLATFORM_FILE_CATALOG_H
#define ZKT_PLATFORM_FILE_CATALOG_H

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/files.h"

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

struct Item {
  FSVolumeRefNum vRefNum = 0;
  UInt32 nodeID = 0;
  UInt32 parentID = 0;  // fsRtParID for a volume's root
  std::string path;     // absolute, spelled as on disk
  bool isDirectory = false;
  bool isLink = false;  // a symbolic link that is itself the item
  bool isFile = false;  // a regular file
  dev_t device = 0;
  ino_t inode = 0;
  // The kernel's handle of the item (name_to_handle_at), none when handleLength is 0.
  UInt32 handleType = 0;
  UInt8 handleLength = 0;
  std::array<UInt8, kHandleRoom> handle = {};
  // The item's birth where the file system keeps it: what tells a new file that was given a
  // deleted one's inode from the item.
  bool hasBirth = false;
  SInt64 birthSeconds = 0;
  UInt32 birthNanoseconds = 0;
  // The item's status-change time when it was last seen inside folder parentID. Renaming,
  // moving, linking and unlinking an item each change that time, so while it stands the item
  // is still where it was; with one link (or as a folder, which has one place only) that is in
  // that folder, whatever path leads there now.
  SInt64 inFolderSeconds = -1;
  UInt32 inFolderNanoseconds = 0;
};

// Catalogs the existing item at a canonical path (and the folders above it).
OSStatus Enter(const std::string &canonicalPath, Item *item);
void MakeRef(const Item &item, FSRef *ref);
// Enter and MakeRef in one.
OSStatus MakeRef(const std::string &canonicalPath, FSRef *ref);

// The item a record designates, nsvErr for a record no catalog issued, fnfErr when the item
// is gone. Where the kernel opens file handles (CAP_DAC_READ_SEARCH), the record follows
// its item through renames and moves within its volume, a deleted item stays gone even when
// its inode is reused, and a record of another process resolves to the same item; elsewhere
// the item is checked to be still at the path where it was catalogued, and a record of
// another process is refused.
OSStatus Find(const FSRef *ref, Item *item);
// The same without a copy: the item as this thread keeps it, valid until the thread has found
// two more (by record, by node ID or by MakeRefOfKnownPath), so that a call can hold an item and
// its folder at once. Only a successful find sets *found.
OSStatus Find(const FSRef *ref, const Item **found);

// Switches the route through file handles on or off (a test control).
void SetHandlesEnabled(bool enabled);
// Whether records are resolved through file handles here.
bool HandlesUsable();
// The item of a node ID on a volume, checked likewise (nsvErr for an unknown volume,
// fnfErr for an unknown node or a vanished item).
OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, Item *item);
OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, const Item **found);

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
OSStatus MakeRefOfKnownPath(const char *path, FSRef *ref);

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
