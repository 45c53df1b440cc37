#include "platform/forks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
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

// This process's id, asked once; a child made by fork asks again.
std::atomic<pid_t> gSelf{0};
pid_t Self() {
  static const bool registered = pthread_atfork(nullptr, nullptr, [] { gSelf = 0; }) == 0;
  (void)registered;
  pid_t self = gSelf;
  if (self == 0) gSelf = self = getpid();
  return self;
}

// The lease table, kept open: each read from its start is made afresh by the kernel, so one
// pread is the whole look. -1 when it cannot be opened (tried again next time).
std::atomic<int> gLeaseTable{-1};
int LeaseTable() {
  int fd = gLeaseTable;
  if (fd >= 0) return fd;
  fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (gLeaseTable.compare_exchange_strong(none, fd)) return fd;
  close(fd);  // another thread opened it first
  return none;
}

// The lease another process holds on the file, as /proc/locks shows it. Looked at before any
// open that could break one: an open for writing breaks a read lease, any open a write lease,
// and the opener would wait for the kernel's lease-break time.
Lease LeaseOfOthers(dev_t device, ino_t inode) {
  const int fd = LeaseTable();
  if (fd < 0) return Lease::None;
  std::string table(16384, '\0');
  for (;;) {
    const ssize_t got = pread(fd, table.data(), table.size(), 0);
    if (got < 0) return Lease::None;
    if (static_cast<size_t>(got) < table.size()) {
      table.resize(static_cast<size_t>(got));
      break;
    }
    table.resize(table.size() * 2);  // a longer table than the buffer: read it again, whole
  }
  const long self = static_cast<long>(Self());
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
// flags in fdinfo, and their maps, the way fuser and lsof look. ownFd, this process's
// descriptor of the path being opened, is not another writer.
bool WriterAmongProcesses(dev_t device, ino_t inode, int ownFd) {
  const std::string own = std::to_string(ownFd);
  const std::string self = std::to_string(Self());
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
      if (descriptor->d_name[0] == '.' || (process->d_name == self && descriptor->d_name == own)) continue;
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

enum class LeaseProbe { NoWriter, Writer, Unknown };

// Asks through fd, the path's own descriptor, whether another descriptor has the file open
// for writing: a read lease (fd open for reading only) cannot be had while one has, a write
// lease while any other descriptor is open at all. A lease taken is given back at once, and
// also tells that the file is a regular one. Unknown where none can be had for another reason
// (a write lease beside readers, not the file's owner and no lease capability, a file system
// without leases, not a regular file).
//
// Another process that opens the file while the lease is held breaks it, and the kernel tells
// the holder with a signal: SIGIO unless the descriptor names another, and SIGIO's default
// action ends the process. SIGURG is ignored unless a process asks for it, so a break in that
// moment costs nothing; the other open waits only until the lease is given back.
LeaseProbe ProbeWithLease(int fd, bool writable) {
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return LeaseProbe::Unknown;
  if (fcntl(fd, F_SETLEASE, writable ? F_WRLCK : F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return LeaseProbe::NoWriter;
  }
  return !writable && errno == EAGAIN ? LeaseProbe::Writer : LeaseProbe::Unknown;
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
  // The item as the host has only just seen it, for the record it has just given, else as
  // the catalog finds it now. Either way the open below tells what is really there.
  zkt::catalog::Item item;
  const bool seen = !resourceFork && zkt::catalog::RecentLook(spec, &item);
  // What a failed open or stat means; for an item taken as seen, the catalog tells whether its
  // folder is gone too (dirNFErr) since.
  auto failure = [&](int error) {
    const OSStatus now =
        seen && (error == ENOENT || error == ENOTDIR) ? zkt::catalog::ResolveSpec(spec, &item, nullptr) : noErr;
    return now != noErr ? static_cast<OSErr>(now) : StatusForOpenErrno(error);
  };
  if (!seen) {
    const OSStatus resolved = zkt::catalog::ResolveSpec(spec, &item, nullptr);
    if (resolved != noErr) return static_cast<OSErr>(resolved);
  }
  struct stat info;
  info.st_dev = item.device;
  info.st_ino = item.inode;
  info.st_mode = item.isFile ? S_IFREG : item.isDirectory ? S_IFDIR : 0;
  if (item.isLink && stat(item.path.c_str(), &info) != 0) return failure(errno);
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
  const int mode = wanted.access == kRead ? R_OK : wanted.access == kWrite ? W_OK : R_OK | W_OK;
  if (resourceFork) {
    if (access(item.path.c_str(), mode) != 0) return StatusForOpenErrno(errno);
  } else {
    const int flags = wanted.access == kRead ? O_RDONLY : wanted.access == kWrite ? O_WRONLY : O_RDWR;
    // Non-blocking, so that a lease taken since the look above is refused (EWOULDBLOCK)
    // rather than waited for; a link is followed only when the item is one.
    wanted.fd = open(item.path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (item.isLink ? 0 : O_NOFOLLOW));
    if (wanted.fd < 0) return failure(errno == ELOOP ? ENOENT : errno);  // ELOOP: a link put in its place
    const bool seeksWriters = (wanted.denies & kWrite) || exclusiveWriter;
    const LeaseProbe probe = seeksWriters && table.leases ? ProbeWithLease(wanted.fd, (wanted.access & kWrite) != 0)
                                                          : LeaseProbe::Unknown;
    // Unless a lease showed a regular file, the descriptor must be the item's, not something
    // put in its place since the look; then the processes are looked through for writers.
    OSErr err = noErr;
    struct stat opened;
    if (probe == LeaseProbe::NoWriter)
      err = noErr;
    else if (fstat(wanted.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != wanted.device ||
             opened.st_ino != wanted.inode)
      err = fnfErr;
    else if (probe == LeaseProbe::Writer || (seeksWriters && WriterAmongProcesses(wanted.device, wanted.inode, wanted.fd)))
      err = opWrErr;
    if (err != noErr) {
      close(wanted.fd);
      return err;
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

size_t ZKTPlatformForkDescriptorsKept(void) { return gLeaseTable >= 0 ? 1 : 0; }
