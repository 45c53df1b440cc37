// Inside the platform library only: who else uses a file, found by looking at /proc as fuser and
// lsof do (descriptors, writable shared mappings, running programs, leases), never by opening
// the file or taking a lease on it.
#ifndef ZKT_PLATFORM_FORK_USERS_H
#define ZKT_PLATFORM_FORK_USERS_H

#include <sys/types.h>

namespace zkt::forks {

// A file as each part of /proc names it. A descriptor's link in /proc/PID/fd shows what stat
// shows (on btrfs the subvolume's device, on overlayfs a device of the overlay's own); the lease
// table and the mappings name the file system's own device, which a btrfs subvolume's files share
// with every other subvolume, so that an inode number there may name a file of another one.
struct FileIdentity {
  dev_t device = 0;      // as stat shows the file
  ino_t inode = 0;
  dev_t fileSystem = 0;  // as /proc/locks and /proc/PID/maps show it
};

// The identity of the file fd (an O_PATH descriptor will do) refers to; false when it cannot be
// told (the mount table does not name the descriptor's mount).
bool Identify(int fd, FileIdentity *identity);

enum class Lease { None, Read, Write };

// The strongest lease another process holds on the file, as /proc/locks (read to its end)
// shows it. Only leases of processes in this PID namespace are listed there.
Lease LeaseOfOthers(const FileIdentity &file);

// What the processes this one may inspect do with the file: hold it open for writing (a
// descriptor open for writing, or a writable shared mapping), and run it as their program.
struct Users {
  bool writer = false;
  bool running = false;
};
// Looks for writers when seekWriters, for programs when seekRunning; stops at the first found.
Users UsersOf(const FileIdentity &file, bool seekWriters, bool seekRunning);

}  // namespace zkt::forks

#endif
