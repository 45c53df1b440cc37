// File systems a test makes for itself in a mount namespace of its own process: tmpfs, an
// overlay of two tmpfs folders, bind mounts, and ext4 (128-byte inodes), xfs and btrfs images on
// loop devices. Nothing is seen outside the process, and everything is unmounted when it goes.
#ifndef ZKT_TESTS_PLATFORM_PRIVATE_MOUNTS_H
#define ZKT_TESTS_PLATFORM_PRIVATE_MOUNTS_H

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/emulation.h"

namespace zkt::test {

class PrivateMounts {
 public:
  // Enters a mount namespace of the process's own, its mounts no longer shared with the
  // system's; available() is false, with the reason in reason(), where that cannot be done.
  PrivateMounts() {
    if (geteuid() != 0) {
      reason_ = "making file systems needs the superuser";
    } else if (unshare(CLONE_NEWNS) != 0) {
      reason_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason_ = std::string("the mounts cannot be made private: ") + std::strerror(errno);
    } else {
      available_ = true;
    }
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  PrivateMounts(const PrivateMounts &) = delete;
  PrivateMounts &operator=(const PrivateMounts &) = delete;

  bool available() const { return available_; }
  const std::string &reason() const { return reason_; }

  // Makes a file system of this kind at folder (made if missing): "tmpfs", "ext4" (128-byte
  // inodes, whole-second times), "xfs", "btrfs" (on an image in scratch) or "overlay" (a
  // lower and an upper tmpfs folder in scratch, "lower" and "upper/data" under it). false with
  // the reason where it cannot be made.
  bool Make(const std::string &kind, const std::string &folder, const std::string &scratch) {
    std::filesystem::create_directories(folder);
    if (kind == "tmpfs") return Mount("tmpfs", folder, "tmpfs", "size=64m");
    if (kind == "overlay") {
      const std::string lower = scratch + "/lower", upper = scratch + "/upper";
      std::filesystem::create_directories(lower);
      std::filesystem::create_directories(upper);
      if (!Mount("tmpfs", lower, "tmpfs", "size=16m") || !Mount("tmpfs", upper, "tmpfs", "size=16m")) return false;
      std::filesystem::create_directories(upper + "/data");
      std::filesystem::create_directories(upper + "/work");
      return Mount("overlay", folder, "overlay",
                   "lowerdir=" + lower + ",upperdir=" + upper + "/data,workdir=" + upper + "/work");
    }
    std::string maker;
    if (kind == "ext4") maker = "mkfs.ext4 -q -F -I 128";
    else if (kind == "xfs") maker = "mkfs.xfs -q -f";
    else if (kind == "btrfs") maker = "mkfs.btrfs -q -f";
    else return Fail("no such kind of file system: " + kind);
    const std::string program = maker.substr(0, maker.find(' '));
    if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0)
      return Fail(program + " is not installed");
    const std::string image = scratch + "/" + kind + ".img";
    std::filesystem::create_directories(scratch);
    // xfs wants 300 MB at least; the image is sparse.
    if (std::system(("truncate -s 320M " + image + " && " + maker + " " + image + " >/dev/null 2>&1").c_str()) != 0)
      return Fail(program + " failed");
    if (std::system(("mount -o loop " + image + " " + folder + " 2>/dev/null").c_str()) != 0)
      return Fail("the " + kind + " image cannot be mounted on a loop device");
    mounted_.push_back(folder);
    return true;
  }

  // Binds source (a file or a folder) at target, which must exist.
  bool Bind(const std::string &source, const std::string &target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return Fail("bind mount: " + std::string(std::strerror(errno)));
    mounted_.push_back(target);
    return true;
  }

  // Unmounts what is mounted at folder.
  bool Unmount(const std::string &folder) {
    if (umount2(folder.c_str(), 0) != 0) return Fail("unmount: " + std::string(std::strerror(errno)));
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      if (*it == folder) {
        mounted_.erase(std::next(it).base());
        break;
      }
    }
    return true;
  }

 private:
  bool Mount(const char *source, const std::string &folder, const char *type, const std::string &options) {
    if (mount(source, folder.c_str(), type, 0, options.c_str()) != 0)
      return Fail(std::string(type) + " cannot be mounted: " + std::strerror(errno));
    mounted_.push_back(folder);
    return true;
  }
  bool Fail(const std::string &reason) {
    reason_ = reason;
    return false;
  }

  bool available_ = false;
  std::string reason_;
  std::vector<std::string> mounted_;
};

// Under user-mode emulation statx gives no mount ID, and without one the platform tells file
// systems apart by the device stat shows, which an overlay's files and a btrfs subvolume's do
// not share with their mount (as on kernels before mount IDs). A row of such a file system is
// left out there, saying so; it runs on every kernel that gives mount IDs.
inline bool LeftOutUnderEmulation(const std::string &kind) {
  if (!UnderEmulation() || (kind.rfind("overlay", 0) != 0 && kind.rfind("btrfs", 0) != 0)) return false;
  std::printf("not tested under user-mode emulation, where statx gives no mount ID: %s\n", kind.c_str());
  return true;
}

}  // namespace zkt::test

#endif
