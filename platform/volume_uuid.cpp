#include "platform/volume_uuid.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_catalog.h"
#include "platform/linux_fsuuid.h"


namespace zkt::volumes {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Asks the file system through an item on it: a regular file or a folder, opened without
// following a link and without blocking, so that nothing but the question reaches it.
bool FromFileSystem(const std::string &item, bool isFolder, dev_t device, std::string *uuid) {
  const int fd = open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                        (isFolder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  struct stat info;
  struct fsuuid2 answer = {};
  const bool asked = fstat(fd, &info) == 0 && info.st_dev == device &&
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
  char *name = blkid_devno_to_devname(device);
  if (name == nullptr) return false;
  blkid_probe probe = blkid_new_probe_from_filename(name);
  std::free(name);
  if (probe == nullptr) return false;
  bool found = false;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char *value = nullptr;
  size_t length = 0;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value != nullptr)
    found = MacFormUUID(std::string(value, length > 0 ? length - 1 : 0), uuid);
  blkid_free_probe(probe);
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
  // from another file system lies on that one. A file is opened only then (an open for
  // reading would start the break of another process's write lease); otherwise its folder,
  // on the same device, asks for it. Links, devices and pipes are never opened.
  struct stat folder;
  const bool besideItsFolder = !S_ISDIR(info.st_mode) &&
                               lstat(catalog::Parent(item).c_str(), &folder) == 0 &&
                               folder.st_dev == info.st_dev;
  const bool asked = S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && !besideItsFolder)
                         ? FromFileSystem(item, S_ISDIR(info.st_mode), info.st_dev, uuid)
                         : besideItsFolder && FromFileSystem(catalog::Parent(item), true, info.st_dev, uuid);
  if (asked || FromBlockDevice(info.st_dev, uuid)) return true;
  *error = ENODATA;
  return false;
}

}  // namespace zkt::volumes
