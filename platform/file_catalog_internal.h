// Inside the file catalog's own files only: what the catalog's rooms (its entries and volumes,
// kernel handles, paths, FSSpec names) ask of one another.
#ifndef ZKT_PLATFORM_FILE_CATALOG_INTERNAL_H
#define ZKT_PLATFORM_FILE_CATALOG_INTERNAL_H

#include <string>
#include <vector>

#include "platform/file_catalog.h"

namespace zkt::catalog {

constexpr UInt32 kFirstNodeID = 16;  // as on HFS+, the first ID of an ordinary item

// The number that tells this process's records from those of any other.
UInt64 CatalogNonce();

// The roots of the volumes the catalog keeps where items of device may be reached: that of
// vRefNum first (0 for none), then those whose root shows device or whose file system it is.
std::vector<std::string> KnownMountPointsOf(dev_t device, FSVolumeRefNum vRefNum);

// The catalogued items of folder folderID on volume vRefNum whose leaf is leaf, as the catalog
// keeps them (not looked at); false for a folder the catalog does not know.
bool CataloguedIn(FSVolumeRefNum vRefNum, UInt32 folderID, std::string_view leaf, std::vector<Item> *items);

// The kernel's handle of the item at path into item; none where the file system gives none or it
// does not fit the record.
void TakeHandle(const char *path, Item *item);

enum class Handle { Found, Gone, Unusable };

// Where the item of a handle is now: its path through /proc/self/fd. Gone when the handle is
// stale (the item was deleted, even when its inode has been reused) or leads elsewhere;
// Unusable where handles cannot be opened (switched off, or without CAP_DAC_READ_SEARCH), or no
// mount of the file system is to be found. The folders the catalog knows are tried first (the
// root of volume vRefNum, 0 for none, first of all); the mount table only when none of them
// answers (a mount moved, or a record of another process).
Handle FollowHandle(dev_t device, ino_t inode, UInt32 type, const UInt8 *bytes, size_t length,
                    FSVolumeRefNum vRefNum, std::string *path);

}  // namespace zkt::catalog

#endif
