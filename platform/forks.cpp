#include "platform/forks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/file_catalog.h"
#include "platform/fork_users.h"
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
  // The data fork's descriptor, -1 for a resource fork. It is an O_PATH one: it names the file
  // without opening it, so holding it breaks no lease, sends no inotify event, copies nothing up
  // on an overlay and keeps no program from running; nothing here reads or writes a fork.
  int fd;
};

struct ForkTable {
  std::mutex mutex;
  std::vector<OpenPath> paths;
  SInt16 nextRefNum = 1;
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
    default: return ioErr;
  }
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

int AccessMode(int access) { return access == kRead ? R_OK : access == kWrite ? W_OK : R_OK | W_OK; }

// With the lock held: the stand-in's answer, else a path of this process that the new one
// conflicts with (its access meets the other's deny modes or the reverse, or two writers that
// do not both share).
OSErr CheckWithinProcess(const ForkTable &table, const OpenPath &wanted) {
  if (table.standIn && table.standInResult != noErr) return table.standInResult;
  for (const OpenPath &open : table.paths) {
    if (open.device != wanted.device || open.inode != wanted.inode || open.resourceFork != wanted.resourceFork)
      continue;
    const bool conflict = (wanted.access & open.denies) || (open.access & wanted.denies) ||
                          ((wanted.access & kWrite) && (open.access & kWrite) && !(wanted.shared && open.shared));
    if (conflict) return (open.access & kWrite) ? opWrErr : permErr;
  }
  return noErr;
}

// With the lock held: enters the path in the table under a free reference number.
OSErr Keep(ForkTable &table, OpenPath &wanted, SInt16 *refNum) {
  wanted.refNum = FreeRefNum(table);
  if (wanted.refNum == 0) {
    if (wanted.fd >= 0) close(wanted.fd);
    return tmfoErr;
  }
  table.paths.push_back(wanted);
  *refNum = wanted.refNum;
  return noErr;
}

// What other processes do with the file, as far as the look can see, for a data fork opened
// as wanted asks. A write lease is a writer; a read lease is a reader that an open for writing
// would have to take the lease from, so that open is refused (it is never broken). A program
// running from the file would have refused an open for writing (ETXTBSY). Writers are looked
// for only where the open denies writing or writes exclusively.
OSErr LookAtOthers(const zkt::forks::FileIdentity &file, const OpenPath &wanted) {
  const bool writes = (wanted.access & kWrite) != 0;
  const zkt::forks::Lease lease = zkt::forks::LeaseOfOthers(file);
  if (lease == zkt::forks::Lease::Write) return opWrErr;
  if (lease == zkt::forks::Lease::Read && writes) return permErr;
  const bool seekWriters = (wanted.denies & kWrite) || (writes && !wanted.shared);
  const zkt::forks::Users users = zkt::forks::UsersOf(file, seekWriters, writes);
  if (users.running) return fBsyErr;
  return users.writer ? opWrErr : noErr;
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

  ForkTable &table = TheTable();
  if (resourceFork) {
    std::lock_guard<std::mutex> lock(table.mutex);
    const OSErr err = CheckWithinProcess(table, wanted);
    if (err != noErr) return err;
    if (access(item.path.c_str(), AccessMode(wanted.access)) != 0) return StatusForOpenErrno(errno);
    return Keep(table, wanted, refNum);
  }
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const OSErr err = CheckWithinProcess(table, wanted);
    if (err != noErr) return err;
  }
  // The file is named, not opened: an O_PATH descriptor breaks no lease and is no open anyone
  // can see. A link is followed only when the item is one. What the descriptor names must be a
  // regular file, so a pipe, a device or a link put in the item's place since the look is refused
  // without being opened; a record names an entry of a folder, so another file put there is the
  // one taken (and checked against this process's paths again below).
  wanted.fd = open(item.path.c_str(), O_PATH | O_CLOEXEC | (item.isLink ? 0 : O_NOFOLLOW));
  if (wanted.fd < 0) return failure(errno);
  OSErr err = noErr;
  struct stat opened;
  zkt::forks::FileIdentity identity;
  if (fstat(wanted.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !zkt::forks::Identify(wanted.fd, &identity))
    err = fnfErr;
  // May this process read or write the file as asked (what the open would have been refused for)?
  else if (faccessat(wanted.fd, "", AccessMode(wanted.access), AT_EMPTY_PATH | AT_EACCESS) != 0)
    err = StatusForOpenErrno(errno);
  else
    err = LookAtOthers(identity, wanted);
  if (err == noErr) {
    wanted.device = opened.st_dev;
    wanted.inode = opened.st_ino;
    std::lock_guard<std::mutex> lock(table.mutex);
    // Another thread may have opened the fork since the check above, or another file taken the
    // item's place.
    err = CheckWithinProcess(table, wanted);
    if (err == noErr) return Keep(table, wanted, refNum);
  }
  close(wanted.fd);
  return err;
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

size_t ZKTPlatformOpenForkCount(void) {
  ForkTable &table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.paths.size();
}
