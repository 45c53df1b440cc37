#include "platform/forks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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
  bool standIn = false;  // FSpOpenDF and FSpOpenRF answer standInResult for existing files
  OSErr standInResult = noErr;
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
    case ETXTBSY: return fBsyErr;  // a program that is running
    case EWOULDBLOCK: return permErr;  // a lease of another process in the way
    default: return ioErr;
  }
}

// Whether "major:minor" (hexadecimal, as /proc writes them) and a decimal inode name the file.
bool SameFile(const char *deviceText, unsigned long long fileInode, dev_t device, ino_t inode) {
  unsigned major, minor;
  return std::sscanf(deviceText, "%x:%x", &major, &minor) == 2 && makedev(major, minor) == device &&
         fileInode == static_cast<unsigned long long>(inode);
}

enum class Lease { None, Read, Write };

// The lease another process holds on the file, as /proc/locks shows it. Looked at before any
// open that could break one: an open for writing breaks a read lease, any open a write lease,
// and the opener would wait for the kernel's lease-break time.
Lease LeaseOfOthers(dev_t device, ino_t inode) {
  // Read whole with plain reads: a stream would first ask for the file's size.
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Lease::None;
  std::string table;
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) table.append(chunk, static_cast<size_t>(got));
  close(fd);
  const long self = static_cast<long>(getpid());
  Lease found = Lease::None;
  char line[256];
  for (size_t at = 0; found != Lease::Write && at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const size_t length = std::min(end - at, sizeof line - 1);
    std::memcpy(line, table.data() + at, length);
    line[length] = '\0';
    at = end + 1;
    char kind[16], state[16], access[16], file[64];
    long pid;
    // "1: LEASE  ACTIVE    READ  1234 08:01:5678 0 EOF"; waiters ("1: -> ...") do not match.
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63s", kind, state, access, &pid, file) != 5 ||
        std::strcmp(kind, "LEASE") != 0 || pid == self)
      continue;
    char *inodeText = std::strrchr(file, ':');
    if (inodeText == nullptr) continue;
    *inodeText = '\0';
    if (!SameFile(file, std::strtoull(inodeText + 1, nullptr, 10), device, inode)) continue;
    if (std::strcmp(access, "WRITE") == 0) found = Lease::Write;
    else if (std::strcmp(access, "READ") == 0) found = Lease::Read;
  }
  return found;
}

// Whether a process maps the file shared and writable ("rw-s" in its maps): a writer that
// may hold no descriptor at all.
bool WritableMapping(const std::string &base, dev_t device, ino_t inode) {
  FILE *maps = std::fopen((base + "/maps").c_str(), "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    char permissions[8], deviceText[32];
    unsigned long long fileInode;
    if (std::sscanf(line, "%*s %7s %*s %31s %llu", permissions, deviceText, &fileInode) == 3 &&
        permissions[1] == 'w' && permissions[3] == 's')
      found = SameFile(deviceText, fileInode, device, inode);
    // A line longer than the buffer: skip the rest of it.
    while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  std::fclose(maps);
  return found;
}

// Whether a descriptor or a writable shared mapping of some process has the file open for
// writing, as far as the processes this one may inspect show: their descriptors and the
// flags in fdinfo, and their maps, the way fuser and lsof look.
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
    if (!found) found = WritableMapping(base, device, inode);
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

  // Another process's lease is never broken: its holder writes (a write lease), or reads
  // where this open would write (a read lease), and the open is refused at once.
  if (!resourceFork) {
    const Lease lease = LeaseOfOthers(wanted.device, wanted.inode);
    if (lease == Lease::Write) return opWrErr;
    if (lease == Lease::Read && (wanted.access & kWrite)) return permErr;
  }

  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.standIn && table.standInResult != noErr) return table.standInResult;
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
    // Non-blocking, so that a lease taken since the look above is refused (EWOULDBLOCK)
    // rather than waited for.
    wanted.fd = open(item.path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

void ZKTPlatformSetForkOpenStandIn(Boolean active, OSErr result) {
  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.standIn = active != 0;
  table.standInResult = result;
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
