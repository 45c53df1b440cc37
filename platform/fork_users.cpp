// Who else uses a file, read from /proc: the lease table, each process's descriptors (one statx
// of each link, its own mode only where it names the file), its program and its writable shared
// mappings (the PROCMAP_QUERY ioctl where the kernel has it, the text of maps otherwise).
#include "platform/fork_users.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mount_table.h"
#include "platform/test_controls.h"

namespace zkt::forks {

// Whether the kernel answers mapping queries: -1 not yet known, 0 no (or switched off by a
// test), 1 yes.
std::atomic<int> gQueriesWork{-1};

namespace {

// The query of one mapping of a process (Linux 6.11 and later), declared here for C libraries
// whose headers predate it; the layout is the kernel's.
struct MappingQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104, "the kernel's procmap_query");
constexpr unsigned long kMappingQuery = _IOWR('f', 17, MappingQuery);
constexpr uint64_t kQueryWritable = 0x02, kQueryShared = 0x08, kQueryCoveringOrNext = 0x10,
                   kQueryFileBacked = 0x20;

// This process's id, asked once; a child made by fork asks again.
std::atomic<pid_t> gSelf{0};
pid_t Self() {
  static const bool registered = pthread_atfork(nullptr, nullptr, [] { gSelf = 0; }) == 0;
  (void)registered;
  pid_t self = gSelf;
  if (self == 0) gSelf = self = getpid();
  return self;
}

// Whether the btrfs or overlayfs case applies: the inode numbers the lease table and the
// mappings show may repeat within the file system, so a match there is checked through the
// holder's own link to the file.
bool Ambiguous(const FileIdentity &file) { return file.device != file.fileSystem; }

bool ShowsFile(const struct statx &info, const FileIdentity &file) {
  return makedev(info.stx_dev_major, info.stx_dev_minor) == file.device &&
         static_cast<ino_t>(info.stx_ino) == file.inode;
}

// Whether the link name in folder (a /proc/PID/fd or map_files folder) leads to the file. Only
// the link is looked at, never opened: statx follows it to the file's inode.
bool LinkShows(int folder, const char *name, const FileIdentity &file) {
  struct statx info;
  return statx(folder, name, AT_STATX_DONT_SYNC, STATX_INO, &info) == 0 && ShowsFile(info, file);
}

// Calls found(name) for each entry of the /proc folder open as fd (".", ".." left out) until it
// answers true; whether one did. The entries are read in bulk with getdents64, without a DIR of
// the C library (which would allocate and ask for the descriptor's flags). /proc fills the buffer
// until the next entry does not fit, so a read that leaves room for the longest entry was the
// last, and the read that would give nothing is not made.
struct LinuxDirent {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};
constexpr size_t kLongestEntry = 19 + 256 + 5;  // header, a name of NAME_MAX and its zero, padding
template <typename Found>
bool AnyEntry(int fd, Found found) {
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (long at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const LinuxDirent *>(buffer + at);
      at += entry->length;
      if (entry->name[0] == '.') continue;
      if (found(entry->name)) return true;
    }
    if (static_cast<size_t>(got) + kLongestEntry <= sizeof buffer) return false;
  }
}

// Reads a whole /proc file: a read gives at most a page of such a file, so read until a read
// gives nothing.
bool ReadWhole(int folder, const char *name, std::string *text) {
  const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      close(fd);
      return got == 0;
    }
    text->append(buffer, static_cast<size_t>(got));
  }
}

// The next space-separated word of [*at, end), *at moved past it.
const char *Word(const char **at, const char *end, size_t *length) {
  const char *p = *at;
  while (p < end && *p == ' ') ++p;
  const char *word = p;
  while (p < end && *p != ' ') ++p;
  *length = static_cast<size_t>(p - word);
  *at = p;
  return word;
}

bool Is(const char *word, size_t length, const char *text) {
  return length == std::strlen(text) && std::memcmp(word, text, length) == 0;
}

// "major:minor" (hexadecimal) and, with inodeToo, ":inode" (decimal) as /proc writes them.
bool ParseDevice(const char *word, size_t length, bool inodeToo, dev_t *device, unsigned long long *inode) {
  char text[64];
  if (length >= sizeof text) return false;
  std::memcpy(text, word, length);
  text[length] = '\0';
  unsigned major, minor;
  const bool parsed = inodeToo ? std::sscanf(text, "%x:%x:%llu", &major, &minor, inode) == 3
                               : std::sscanf(text, "%x:%x", &major, &minor) == 2;
  if (parsed) *device = makedev(major, minor);
  return parsed;
}

// Whether process pid has a descriptor of the file; true where its descriptors cannot be seen,
// so that what the lease table shows is taken as it stands.
bool HolderHasFile(long pid, const FileIdentity &file) {
  const std::string folderName = "/proc/" + std::to_string(pid) + "/fd";
  const int folder = open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return true;
  const bool found = AnyEntry(folder, [&](const char *name) { return LinkShows(folder, name, file); });
  close(folder);
  return found;
}

// A writable shared mapping of the file in process (its /proc entry's name, proc the /proc
// folder): one query per such mapping where the kernel answers them.
enum class Answer { No, Yes, Unknown };

bool MappingShowsFile(int proc, const char *process, uint64_t start, uint64_t end, dev_t device, unsigned long long inode,
                      const FileIdentity &file) {
  if (device != file.fileSystem || inode != static_cast<unsigned long long>(file.inode)) return false;
  if (!Ambiguous(file)) return true;
  // The mapping's own link (readable by a privileged process only) tells the subvolume.
  char name[96];
  std::snprintf(name, sizeof name, "%s/map_files/%llx-%llx", process, static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
  struct statx info;
  if (statx(proc, name, AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) return true;
  return ShowsFile(info, file);
}

Answer MappingByQuery(int proc, const char *process, int maps, const FileIdentity &file) {
  MappingQuery query{};
  uint64_t address = 0;
  for (;;) {
    query = MappingQuery{};
    query.size = sizeof query;
    query.queryFlags = kQueryWritable | kQueryShared | kQueryCoveringOrNext | kQueryFileBacked;
    query.queryAddress = address;
    if (ioctl(maps, kMappingQuery, &query) != 0) {
      if (errno == ENOENT) return Answer::No;  // no further such mapping
      return Answer::Unknown;
    }
    if (MappingShowsFile(proc, process, query.start, query.end, makedev(query.deviceMajor, query.deviceMinor),
                         query.inode, file))
      return Answer::Yes;
    if (query.end <= address) return Answer::Unknown;
    address = query.end;
  }
}

bool MappingByText(int proc, const char *process, const FileIdentity &file) {
  static thread_local std::string text;
  char name[64];
  std::snprintf(name, sizeof name, "%s/maps", process);
  if (!ReadWhole(proc, name, &text)) return false;
  const char *at = text.data();
  const char *const end = at + text.size();
  while (at < end) {
    const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (lineEnd == nullptr) lineEnd = end;
    // "7f62a8771000-7f62a8772000 rw-s 00000000 00:2c 257   /path"
    size_t length;
    const char *range = Word(&at, lineEnd, &length);
    const size_t rangeLength = length;
    const char *permissions = Word(&at, lineEnd, &length);
    if (length == 4 && permissions[1] == 'w' && permissions[3] == 's') {
      Word(&at, lineEnd, &length);  // offset
      const char *deviceText = Word(&at, lineEnd, &length);
      dev_t device;
      unsigned long long unused = 0, inode = 0;
      const size_t deviceLength = length;
      const char *inodeText = Word(&at, lineEnd, &length);
      char number[32];
      if (length > 0 && length < sizeof number && ParseDevice(deviceText, deviceLength, false, &device, &unused)) {
        std::memcpy(number, inodeText, length);
        number[length] = '\0';
        inode = std::strtoull(number, nullptr, 10);
        char rangeText[48];
        unsigned long long start = 0, stop = 0;
        if (rangeLength < sizeof rangeText) {
          std::memcpy(rangeText, range, rangeLength);
          rangeText[rangeLength] = '\0';
          std::sscanf(rangeText, "%llx-%llx", &start, &stop);
        }
        if (MappingShowsFile(proc, process, start, stop, device, inode, file)) return true;
      }
    }
    at = lineEnd + 1;
  }
  return false;
}

bool WritableMapping(int proc, const char *process, const FileIdentity &file) {
  if (gQueriesWork != 0) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/maps", process);
    const int maps = openat(proc, name, O_RDONLY | O_CLOEXEC);
    if (maps < 0) return false;  // another user's, or gone
    const Answer answer = MappingByQuery(proc, process, maps, file);
    const int error = errno;
    close(maps);
    if (answer != Answer::Unknown) {
      gQueriesWork = 1;
      return answer == Answer::Yes;
    }
    // A kernel without the query (ENOTTY) reads the text from now on; any other failure reads
    // it this once.
    if (gQueriesWork == -1 && (error == ENOTTY || error == EINVAL)) gQueriesWork = 0;
  }
  return MappingByText(proc, process, file);
}

// A descriptor of process (its /proc entry's name) open for writing on the file: its link leads
// to the file, and the link's own mode has the owner's write bit, which /proc sets for a
// descriptor opened for writing.
bool WritingDescriptor(int proc, const char *process, const FileIdentity &file) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/fd", process);
  const int folder = openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;  // another user's, or gone
  const bool found = AnyEntry(folder, [&](const char *entry) {
    if (!LinkShows(folder, entry, file)) return false;
    struct stat link;
    return fstatat(folder, entry, &link, AT_SYMLINK_NOFOLLOW) == 0 && (link.st_mode & S_IWUSR) != 0;
  });
  close(folder);
  return found;
}

}  // namespace

bool Identify(int fd, FileIdentity *identity) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &info) != 0) return false;
  identity->device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity->inode = static_cast<ino_t>(info.stx_ino);
  identity->fileSystem = identity->device;
  mounts::Mount mount;
  // Without the mount ID (a kernel before 5.8) the file system is taken to be the device stat
  // shows, which holds everywhere but on btrfs subvolumes and overlays.
  if (mounts::GaveMountId(info) && mounts::MountOfId(info.stx_mnt_id, &mount))
    identity->fileSystem = mount.fileSystem;
  return true;
}

Lease LeaseOfOthers(const FileIdentity &file) {
  static thread_local std::string table;
  if (!ReadWhole(AT_FDCWD, "/proc/locks", &table)) return Lease::None;
  const long self = static_cast<long>(Self());
  Lease found = Lease::None;
  const char *at = table.data();
  const char *const end = at + table.size();
  while (found != Lease::Write && at < end) {
    const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (lineEnd == nullptr) lineEnd = end;
    // "1: LEASE  ACTIVE    READ  1234 08:01:5678 0 EOF"; a waiter's line ("1: -> ...") has "->".
    size_t length;
    Word(&at, lineEnd, &length);  // "1:"
    const char *kind = Word(&at, lineEnd, &length);
    if (Is(kind, length, "LEASE")) {
      Word(&at, lineEnd, &length);  // ACTIVE, BREAKING, BREAKER
      const char *access = Word(&at, lineEnd, &length);
      const Lease lease = Is(access, length, "WRITE") ? Lease::Write : Is(access, length, "READ") ? Lease::Read : Lease::None;
      const char *pidText = Word(&at, lineEnd, &length);
      const long pid = std::strtol(std::string(pidText, length).c_str(), nullptr, 10);
      const char *fileText = Word(&at, lineEnd, &length);
      dev_t device;
      unsigned long long inode = 0;
      if (lease != Lease::None && pid != self && lease > found &&
          ParseDevice(fileText, length, true, &device, &inode) && device == file.fileSystem &&
          inode == static_cast<unsigned long long>(file.inode) && (!Ambiguous(file) || HolderHasFile(pid, file)))
        found = lease;
    }
    at = lineEnd + 1;
  }
  return found;
}

Users UsersOf(const FileIdentity &file, bool seekWriters, bool seekRunning) {
  Users users;
  if (!seekWriters && !seekRunning) return users;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return users;
  AnyEntry(proc, [&](const char *process) {
    if (process[0] < '1' || process[0] > '9') return false;
    char name[64];
    std::snprintf(name, sizeof name, "%s/exe", process);
    struct statx program;
    if (statx(proc, name, AT_STATX_DONT_SYNC, STATX_INO, &program) != 0) {
      // No program: a kernel thread or a process that has ended, with no descriptors and no
      // mappings. A process whose program may not be looked at (another user's) may still show
      // its descriptors to the superuser.
      if (errno == ENOENT) return false;
    } else if (seekRunning && ShowsFile(program, file)) {
      users.running = true;
      return true;
    }
    if (!seekWriters) return false;
    if (WritingDescriptor(proc, process, file)) {
      users.writer = true;
      return true;
    }
    users.writer = WritableMapping(proc, process, file);
    return users.writer;
  });
  close(proc);
  return users;
}

}  // namespace zkt::forks

void ZKTPlatformSetMappingQueriesEnabled(Boolean enabled) { zkt::forks::gQueriesWork = enabled ? -1 : 0; }
