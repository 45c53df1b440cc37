#include "platform/forks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_catalog.h"
#include "platform/test_controls.h"

namespace {

enum : int { kRead = 1, kWrite = 2 };

struct OpenPath {
  SInt16 refNum;
  dev_t device;
  ino_t inode;
  bool resourceFork;
  int access;  // kRead, kWrite
  int denies;  // the access other paths may not have
  bool shared;
  int fd;      // the data fork's descriptor; -1 for a resource fork
};

struct ForkTable {
  std::mutex mutex;
  std::vector<OpenPath> paths;
  SInt16 nextRefNum = 1;
  bool leases = true;
};

ForkTable &TheTable() {
  static ForkTable *const table = new ForkTable;
  return *table;
}

OSErr StatusForOpenErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR: return fnfErr;
    case EACCES:
    case EPERM:
    case EROFS: return permErr;
    case EMFILE:
    case ENFILE: return tmfoErr;
    case ETXTBSY: return fBsyErr;
    default: return ioErr;
  }
}

// Whether a descriptor of some process has the file open for writing, as far as the
// processes this one may inspect show: their descriptors and the flags in fdinfo, the
// way fuser and lsof look.
bool WriterAmongProcesses(dev_t device, ino_t inode) {
  DIR *processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent *process = readdir(processes);
    if (process == nullptr) break;
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR *descriptors = opendir((base + "/fd").c_str());
    if (descriptors == nullptr) continue;  // another user's, or gone
    while (!found) {
      const dirent *descriptor = readdir(descriptors);
      if (descriptor == nullptr) break;
      if (descriptor->d_name[0] == '.') continue;
      struct stat info;
      if (stat((base + "/fd/" + descriptor->d_name).c_str(), &info) != 0 ||
          info.st_dev != device || info.st_ino != inode)
        continue;
      FILE *details = std::fopen((base + "/fdinfo/" + descriptor->d_name).c_str(), "re");
      if (details == nullptr) continue;
      char line[128];
      while (std::fgets(line, sizeof line, details) != nullptr) {
        if (std::strncmp(line, "flags:", 6) != 0) continue;
        const unsigned long flags = std::strtoul(line + 6, nullptr, 8);
        if ((flags & O_ACCMODE) != O_RDONLY) found = true;
        break;
      }
      std::fclose(details);
    }
    closedir(descriptors);
  }
  closedir(processes);
  return found;
}

// A read lease cannot be had while any descriptor anywhere has the file open for
// writing. It is given back at once. Where no lease can be had for another reason
// (not the file's owner and no lease capability, a file system without leases, a
// file that may not be read), the processes are looked through instead.
bool WriterElsewhere(const std::string &path, dev_t device, ino_t inode, bool useLease) {
  if (useLease) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      // A file put in its place meanwhile is caught when the fork itself is opened.
      // Closing the only descriptor of the lease gives it back.
      if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        close(fd);
        return false;
      }
      const int error = errno;
      close(fd);
      if (error == EAGAIN) return true;
    }
  }
  return WriterAmongProcesses(device, inode);
}

// With the lock held: the next free reference number, 0 when none is left.
SInt16 FreeRefNum(ForkTable &table) {
  for (int tries = 0; tries < 32767; ++tries) {
    const SInt16 candidate = table.nextRefNum;
    table.nextRefNum = candidate == 32767 ? 1 : static_cast<SInt16>(candidate + 1);
    bool used = false;
    for (const OpenPath &path : table.paths) used = used || path.refNum == candidate;
    if (!used) return candidate;
  }
  return 0;
}

OSErr OpenFork(const FSSpec *spec, SInt8 permission, SInt16 *refNum, bool resourceFork) {
  if (spec == nullptr || refNum == nullptr) return paramErr;
  const auto bits = static_cast<UInt8>(permission);
  if ((bits & ~0x37) != 0 || (bits & 0x0F) > fsRdWrShPerm) return paramErr;
  zkt::catalog::Item item;
  const OSStatus resolved = zkt::catalog::ResolveSpec(spec, &item, nullptr);
  if (resolved != noErr) return static_cast<OSErr>(resolved);
  struct stat info;
  info.st_dev = item.device;
  info.st_ino = item.inode;
  info.st_mode = item.isFile ? S_IFREG : item.isDirectory ? S_IFDIR : 0;
  if (item.isLink && stat(item.path.c_str(), &info) != 0) return StatusForOpenErrno(errno);
  // Only regular files have forks; opening a pipe or a device could block or act.
  if (!S_ISREG(info.st_mode)) return fnfErr;

  OpenPath wanted{};
  wanted.device = info.st_dev;
  wanted.inode = info.st_ino;
  wanted.resourceFork = resourceFork;
  wanted.fd = -1;
  switch (bits & 0x0F) {
    case fsCurPerm: wanted.access = access(item.path.c_str(), W_OK) == 0 ? kRead | kWrite : kRead; break;
    case fsRdPerm: wanted.access = kRead; break;
    case fsWrPerm: wanted.access = kWrite; break;
    case fsRdWrPerm: wanted.access = kRead | kWrite; break;
    default: wanted.access = kRead | kWrite; wanted.shared = true; break;
  }
  wanted.denies = ((bits & fsRdDenyPerm) ? kRead : 0) | ((bits & fsWrDenyPerm) ? kWrite : 0);
  const bool exclusiveWriter = (wanted.access & kWrite) && !wanted.shared;

  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const OpenPath &open : table.paths) {
    if (open.device != wanted.device || open.inode != wanted.inode ||
        open.resourceFork != resourceFork)
      continue;
    const bool conflict = (wanted.access & open.denies) || (open.access & wanted.denies) ||
                          ((wanted.access & kWrite) && (open.access & kWrite) &&
                           !(wanted.shared && open.shared));
    if (conflict) return (open.access & kWrite) ? opWrErr : permErr;
  }
  if (!resourceFork && ((wanted.denies & kWrite) || exclusiveWriter) &&
      WriterElsewhere(item.path, wanted.device, wanted.inode, table.leases))
    return opWrErr;

  const int mode = wanted.access == kRead ? R_OK : wanted.access == kWrite ? W_OK : R_OK | W_OK;
  if (resourceFork) {
    if (access(item.path.c_str(), mode) != 0) return StatusForOpenErrno(errno);
  } else {
    const int flags = wanted.access == kRead ? O_RDONLY : wanted.access == kWrite ? O_WRONLY : O_RDWR;
    wanted.fd = open(item.path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    if (wanted.fd < 0) return StatusForOpenErrno(errno);
    struct stat opened;
    if (fstat(wanted.fd, &opened) != 0 || opened.st_dev != wanted.device ||
        opened.st_ino != wanted.inode) {
      close(wanted.fd);
      return fnfErr;  // replaced between the look and the open
    }
  }
  wanted.refNum = FreeRefNum(table);
  if (wanted.refNum == 0) {
    if (wanted.fd >= 0) close(wanted.fd);
    return tmfoErr;
  }
  table.paths.push_back(wanted);
  *refNum = wanted.refNum;
  return noErr;
}

}  // namespace

OSErr FSpOpenDF(const FSSpec *spec, SInt8 permission, SInt16 *refNum) {
  return OpenFork(spec, permission, refNum, false);
}

OSErr FSpOpenRF(const FSSpec *spec, SInt8 permission, SInt16 *refNum) {
  return OpenFork(spec, permission, refNum, true);
}

OSErr FSClose(SInt16 refNum) {
  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto it = table.paths.begin(); it != table.paths.end(); ++it) {
    if (it->refNum != refNum) continue;
    if (it->fd >= 0) close(it->fd);
    table.paths.erase(it);
    return noErr;
  }
  return rfNumErr;
}

void ZKTPlatformSetForkLeasesEnabled(Boolean enabled) {
  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.leases = enabled != 0;
}

size_t ZKTPlatformOpenForkCount(void) {
  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.paths.size();
}
