#include "platform/volume_uuid.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file_catalog.h"
#include "platform/linux_fsuuid.h"
#include "platform/loaded_library.h"
#include "platform/mount_table.h"


namespace zkt::volumes {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// libblkid, opened the first time a volume's UUID is read from its block device. Its soname has
// kept major version 1 since the library began, and its names carry no version.
zkt::LoadedLibrary gBlkid("libblkid.so.1");

#define ZKT_BLKID(name) ZKT_LOADED_FUNCTION(gBlkid, name)

// Asks the file system through a folder on it, opened without following a link and without
// blocking, so that nothing but the question reaches it; the folder must lie on the mount
// mountId. A regular file is never opened: an open for reading would start the break of another
// process's write lease, and would be heard by inotify watchers.
bool FromFolder(const std::string &folder, uint64_t mountId, std::string *uuid) {
  const int fd = open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_DIRECTORY);
  if (fd < 0) return false;
  struct statx info;
  struct fsuuid2 answer = {};
  const bool asked = statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) == 0 &&
                     mounts::GaveMountId(info) && info.stx_mnt_id == mountId &&
                     ioctl(fd, FS_IOC_GETFSUUID, &answer) == 0;
  close(fd);
  if (!asked || answer.len != 16) return false;
  std::string hex;
  for (unsigned char byte : answer.uuid) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return MacFormUUID(hex, uuid);
}

bool FromBlockDevice(dev_t device, std::string *uuid) {
  // Without the library no device is found, as when it finds none.
  const auto devnoToDevname = ZKT_BLKID(blkid_devno_to_devname);
  const auto newProbe = ZKT_BLKID(blkid_new_probe_from_filename);
  const auto enableSuperblocks = ZKT_BLKID(blkid_probe_enable_superblocks);
  const auto setSuperblocksFlags = ZKT_BLKID(blkid_probe_set_superblocks_flags);
  const auto doSafeprobe = ZKT_BLKID(blkid_do_safeprobe);
  const auto lookupValue = ZKT_BLKID(blkid_probe_lookup_value);
  const auto freeProbe = ZKT_BLKID(blkid_free_probe);
  if (!devnoToDevname || !newProbe || !enableSuperblocks || !setSuperblocksFlags || !doSafeprobe ||
      !lookupValue || !freeProbe)
    return false;
  char *name = devnoToDevname(device);
  if (name == nullptr) return false;
  blkid_probe probe = newProbe(name);
  std::free(name);
  if (probe == nullptr) return false;
  bool found = false;
  enableSuperblocks(probe, 1);
  setSuperblocksFlags(probe, BLKID_SUBLKS_UUID);
  const char *value = nullptr;
  size_t length = 0;
  if (doSafeprobe(probe) == 0 &&
      lookupValue(probe, "UUID", &value, &length) == 0 && value != nullptr)
    found = MacFormUUID(std::string(value, length > 0 ? length - 1 : 0), uuid);
  freeProbe(probe);
  return found;
}

}  // namespace

bool MacFormUUID(const std::string &text, std::string *uuid) {
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    digits += c;
  }
  if (digits.size() != 32 || digits.find_first_not_of('0') == std::string::npos) return false;
  *uuid = digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
          digits.substr(16, 4) + '-' + digits.substr(20);
  return true;
}

bool FileSystemUUID(const std::string &path, std::string *uuid, int *error) {
  // The nearest existing item: the item itself, else the nearest folder above it that exists.
  std::string item = path.empty() ? "/" : path;
  struct stat info;
  while (lstat(item.c_str(), &info) != 0) {
    if (item == "/") {
      *error = ENOENT;
      return false;
    }
    item = catalog::Parent(item);
  }
  // The item's own file system answers, not the one of the path above it: a file bind-mounted
  // from another file system lies on that one. It is asked through a folder of the item's own
  // mount (the item, or the folder holding it), else through the root of another mount of the
  // same file system, else through the block device the mount table names (btrfs gives its
  // items a subvolume's device, which is no block device), else through the item's device.
  uint64_t mountId = 0;
  const bool hasMount = mounts::MountIdOf(item, &mountId);
  mounts::Mount mount;
  const bool known = hasMount && mounts::MountOfId(mountId, &mount);
  bool asked = false;
  if (hasMount) {
    const std::string folder = S_ISDIR(info.st_mode) ? item : catalog::Parent(item);
    uint64_t folderMount = 0;
    asked = mounts::MountIdOf(folder, &folderMount) && folderMount == mountId && FromFolder(folder, mountId, uuid);
  }
  if (!asked && known) {
    std::vector<mounts::Mount> all;
    if (mounts::AllMounts(&all)) {
      for (const mounts::Mount &other : all) {
        if (asked) break;
        if (other.id == mountId || other.fileSystem != mount.fileSystem) continue;
        struct stat point;
        if (lstat(other.mountPoint.c_str(), &point) == 0 && S_ISDIR(point.st_mode))
          asked = FromFolder(other.mountPoint, other.id, uuid);
      }
    }
  }
  struct stat source;
  if (!asked && known && stat(mount.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode))
    asked = FromBlockDevice(source.st_rdev, uuid);
  if (asked || FromBlockDevice(info.st_dev, uuid)) return true;
  *error = ENODATA;
  return false;
}

}  // namespace zkt::volumes
