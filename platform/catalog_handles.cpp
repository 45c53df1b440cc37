// The kernel's file handles of catalogued items: taken with name_to_handle_at, opened again with
// open_by_handle_at under a mount of the item's file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_catalog_internal.h"
#include "platform/mount_table.h"

namespace zkt::catalog {
namespace {

std::atomic<bool> gHandlesEnabled{true};
// Cleared for good once the kernel refuses to open handles for want of the capability.
std::atomic<bool> gHandlesPermitted{true};

// The mount points of this namespace where device is the file system (as mountinfo gives it) or
// what stat shows of the mount point: a btrfs subvolume's device is in no table, but its mount
// point shows it; failing those, every btrfs mount.
std::vector<std::string> TableMountPointsOf(dev_t device) {
  std::vector<std::string> points;
  std::vector<mounts::Mount> table;
  if (!mounts::AllMounts(&table)) return points;
  for (const mounts::Mount &mount : table) {
    if (mount.mountPoint.find('\\') != std::string::npos) continue;  // a name the table escapes
    struct stat info;
    if (mount.fileSystem == device || (stat(mount.mountPoint.c_str(), &info) == 0 && info.st_dev == device))
      points.push_back(mount.mountPoint);
  }
  // A btrfs subvolume that is mounted nowhere of its own shows a device no mount shows; a btrfs
  // handle names its subvolume, so any mount of the file system opens it (and one of another
  // file system finds nothing, or an item of another device, which is refused).
  if (points.empty()) {
    for (const mounts::Mount &mount : table)
      if (mount.type == "btrfs" && mount.mountPoint.find('\\') == std::string::npos) points.push_back(mount.mountPoint);
  }
  return points;
}

enum class Opened { Found, Stale, NotHere, Refused };

// Opens a handle under the file system mounted at mountPoint: Stale where that file system
// knows no such item (or another one), NotHere when the mount point cannot be opened, Refused
// without the capability.
Opened OpenHandleAt(const std::string &mountPoint, const file_handle *handle, dev_t device, ino_t inode,
                    std::string *path) {
  const int mountFd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mountFd < 0) return Opened::NotHere;
  const int fd = open_by_handle_at(mountFd, const_cast<file_handle *>(handle), O_PATH | O_CLOEXEC);
  const int error = errno;
  close(mountFd);
  if (fd < 0) return error == EPERM ? Opened::Refused : Opened::Stale;
  char link[32], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  struct stat opened;
  const bool same = fstat(fd, &opened) == 0 && opened.st_dev == device && opened.st_ino == inode;
  const ssize_t written = same ? readlink(link, target, sizeof target) : -1;
  close(fd);
  if (written <= 0 || written >= static_cast<ssize_t>(sizeof target) || target[0] != '/') return Opened::Stale;
  // An item without a name (" (deleted)"), or out of this process's sight, is not found.
  struct stat there;
  path->assign(target, static_cast<size_t>(written));
  if (lstat(path->c_str(), &there) != 0 || there.st_dev != device || there.st_ino != inode) return Opened::Stale;
  return Opened::Found;
}

}  // namespace

// The kernel's handle of the item at path; none where the file system gives none or it
// does not fit the record.
void TakeHandle(const char *path, Item *item) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + kHandleRoom];
  auto *handle = reinterpret_cast<file_handle *>(buffer);
  handle->handle_bytes = kHandleRoom;
  int mountID;
  item->handleLength = 0;
  if (name_to_handle_at(AT_FDCWD, path, handle, &mountID, 0) != 0 || handle->handle_type < 0 ||
      handle->handle_type > 0xFFFF)
    return;
  item->handleType = static_cast<UInt16>(handle->handle_type);
  item->handleLength = static_cast<UInt8>(handle->handle_bytes);
  std::memcpy(item->handle.data(), handle->f_handle, handle->handle_bytes);
}

Handle FollowHandle(dev_t device, ino_t inode, UInt32 type, const UInt8 *bytes, size_t length,
                    FSVolumeRefNum vRefNum, std::string *path) {
  if (length == 0 || !gHandlesEnabled || !gHandlesPermitted) return Handle::Unusable;
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + kHandleRoom];
  auto *handle = reinterpret_cast<file_handle *>(buffer);
  handle->handle_bytes = static_cast<unsigned>(length);
  handle->handle_type = static_cast<int>(type);
  std::memcpy(handle->f_handle, bytes, length);
  bool stale = false;
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> points =
        round == 0 ? KnownMountPointsOf(device, vRefNum) : TableMountPointsOf(device);
    for (const std::string &point : points) {
      switch (OpenHandleAt(point, handle, device, inode, path)) {
        case Opened::Found: return Handle::Found;
        case Opened::Refused: gHandlesPermitted = false; return Handle::Unusable;
        case Opened::Stale: stale = true; break;
        case Opened::NotHere: break;
      }
    }
    // A file system that said the item is gone is believed unless the mount it was asked
    // through may be another file system's now.
    if (stale && round == 0 && !points.empty()) {
      struct stat info;
      if (stat(points[0].c_str(), &info) == 0 && info.st_dev == device) return Handle::Gone;
    }
  }
  return stale ? Handle::Gone : Handle::Unusable;
}

void SetHandlesEnabled(bool enabled) { gHandlesEnabled = enabled; }

bool HandlesUsable() { return gHandlesEnabled && gHandlesPermitted; }

}  // namespace zkt::catalog
