// Helpers of the File Manager tests: records made from paths, the folders of two file
// systems (the build tree's and a tmpfs), and a count of the process's descriptors.
#ifndef ZKT_TESTS_PLATFORM_FILE_TEST_SUPPORT_H
#define ZKT_TESTS_PLATFORM_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace zkt::test {

inline const UInt8 *Bytes(const std::string &path) {
  return reinterpret_cast<const UInt8 *>(path.c_str());
}

inline FSRef RefOf(const std::filesystem::path &path) {
  FSRef ref;
  std::memset(&ref, 0xEE, sizeof ref);
  const OSStatus status = FSPathMakeRef(Bytes(path.string()), &ref, nullptr);
  EXPECT_EQ(status, noErr) << path;
  return ref;
}

inline std::string PathOfRef(const FSRef &ref) {
  UInt8 buffer[4096];
  const OSStatus status = FSRefMakePath(&ref, buffer, sizeof buffer);
  if (status != noErr) return "<error " + std::to_string(status) + ">";
  return reinterpret_cast<const char *>(buffer);
}

inline FSCatalogInfo InfoOf(const FSRef &ref) {
  FSCatalogInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID | kFSCatInfoParentDirID |
                                       kFSCatInfoNodeFlags,
                             &info, nullptr, nullptr, nullptr),
            noErr);
  return info;
}

inline FSSpec SpecOf(const FSRef &ref) {
  FSSpec spec;
  std::memset(&spec, 0, sizeof spec);
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr), noErr);
  return spec;
}

inline std::string SpecName(const FSSpec &spec) {
  return std::string(reinterpret_cast<const char *>(spec.name + 1), spec.name[0]);
}

inline bool SameRef(const FSRef &a, const FSRef &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where the build tree lies: the checkout's file system.
inline std::filesystem::path CheckoutFolder() { return ZKT_TEST_CHECKOUT_FOLDER; }
// A second file system: the shared-memory tmpfs.
inline std::filesystem::path TmpfsFolder() { return "/dev/shm"; }

inline dev_t DeviceOf(const std::filesystem::path &path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_dev;
}

// The mount point of the file system holding path: the topmost folder above it on
// the same device.
inline std::filesystem::path MountTop(std::filesystem::path path) {
  path = std::filesystem::canonical(path);
  const dev_t device = DeviceOf(path);
  while (path != path.root_path() && DeviceOf(path.parent_path()) == device)
    path = path.parent_path();
  return path;
}

inline size_t OpenDescriptorCount() {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The FSRef another process makes of `file`: this test program started again with its filter on
// the disabled test `filter`, which prints the record of the file ZKT_RECORD_OF names as 160 hex
// digits. False, with `why`, when the other process failed or printed none.
inline bool RefMadeByAnotherProcess(const std::string &file, const std::string &filter, FSRef *ref, std::string *why) {
  const std::string command = "ZKT_RECORD_OF='" + file + "' /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' 2>/dev/null";
  FILE *child = popen(command.c_str(), "r");
  if (child == nullptr) return (*why = "the other process could not be started", false);
  std::string hex;
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr)
    if (std::strlen(line) == 161) hex = std::string(line, 160);
  const int status = pclose(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return (*why = "the other process failed: " + std::to_string(status), false);
  if (hex.size() != 160u) return (*why = "the other process printed no record", false);
  for (size_t i = 0; i < sizeof ref->hidden; ++i)
    ref->hidden[i] = static_cast<UInt8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

}  // namespace zkt::test

#endif
