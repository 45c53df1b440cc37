// Inside the platform library only: the mounts of this process's mount namespace as
// /proc/self/mountinfo lists them, found by mount ID.
#ifndef ZKT_PLATFORM_MOUNT_TABLE_H
#define ZKT_PLATFORM_MOUNT_TABLE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zkt::mounts {

struct Mount {
  uint64_t id = 0;
  // The file system's own device: what /proc/locks and /proc/PID/maps name a file by. A btrfs
  // subvolume's files and an overlay's files show another device in stat.
  dev_t fileSystem = 0;
  std::string root;        // the folder of the file system mounted (the file, for a file bind mount)
  std::string mountPoint;  // where it is mounted, as this namespace sees it
  std::string type;        // "ext4", "btrfs", "overlay", ...
  std::string source;      // the device or name mounted ("/dev/loop0", "tmpfs")
  std::string options;     // the file system's options ("rw,lowerdir=...,upperdir=...")
};

// Whether statx gave the item's mount ID: the mask says so and the ID is one. Mount IDs start at
// 1; a user-mode emulator that passes the call on sets the mask but not the field, leaving 0.
inline bool GaveMountId(const struct statx &info) { return (info.stx_mask & STATX_MNT_ID) != 0 && info.stx_mnt_id != 0; }

// The mount with this ID (statx's stx_mnt_id, fdinfo's mnt_id); false when this namespace has
// none (a mount gone since, or an ID of another namespace). Each call reads the table afresh:
// mount IDs are reused once a mount goes.
bool MountOfId(uint64_t id, Mount *mount);

// Every mount of this namespace, in the table's order; false when the table cannot be read.
bool AllMounts(std::vector<Mount> *mounts);

// The mount ID of the item at path (a link itself, not what it leads to); false where statx
// gives none.
bool MountIdOf(const std::string &path, uint64_t *id);

// The value of option name in a comma-separated option list ("" and false when absent).
bool OptionValue(const std::string &options, const std::string &name, std::string *value);

}  // namespace zkt::mounts

#endif
