// The catalog on file systems the test makes in a mount namespace of its own: volumes told by
// mount and file system, roots of other volumes as folders, mounts that move, file systems
// without birth times or with whole-second times.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "platform/files.h"
#include "platform/test_controls.h"
#include "platform/volumes.h"
#include "platform_test_support.h"
#include "private_mounts.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;
using CatalogMountsTest = PlatformTest;

void Write(const std::string &path, const std::string &bytes = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << bytes;
}

std::string PathOfSpec(const FSSpec &spec) {
  FSRef ref;
  const OSErr status = FSpMakeFSRef(&spec, &ref);
  return status == noErr ? PathOfRef(ref) : "<error " + std::to_string(status) + ">";
}

// The path of the record's folder, through FSGetCatalogInfo's parent record.
std::string PathOfParent(const FSRef &ref) {
  FSRef parent;
  const OSErr status = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, &parent);
  return status == noErr ? PathOfRef(parent) : "<error " + std::to_string(status) + ">";
}

// The volume's root, climbing the parent records.
FSRef RootOf(FSRef ref) {
  for (int depth = 0; depth < 64 && InfoOf(ref).nodeID != fsRtDirID; ++depth) {
    FSRef parent;
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, &parent), noErr);
    ref = parent;
  }
  return ref;
}

const char *const kKinds[] = {"tmpfs", "overlay", "ext4", "xfs", "btrfs"};

// Every item of a file system keeps to its volume, whose root is where it is mounted, and its
// records come back to it: also on an overlay, whose files show their layer's device rather than
// the folder's, and on btrfs, whose files show their subvolume's.
TEST_F(CatalogMountsTest, ItemsOfEachFileSystemAreOfOneVolumeRootedAtItsMount) {
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  std::vector<std::string> unavailable;
  for (const char *kind : kKinds) {
    if (zkt::test::LeftOutUnderEmulation(kind)) continue;
    SCOPED_TRACE(kind);
    const std::string top = scratch / ("mnt-" + std::string(kind));
    if (!mounts.Make(kind, top, scratch / ("work-" + std::string(kind)))) {
      unavailable.push_back(std::string(kind) + ": " + mounts.reason());
      continue;
    }
    const std::string first = top + "/a/first", second = top + "/a/second", inner = top + "/a/b/inner";
    for (const std::string &file : {first, second, inner}) Write(file);
    const FSCatalogInfo folder = InfoOf(RefOf(top + "/a"));
    for (const std::string &file : {first, second, inner}) {
      SCOPED_TRACE(file);
      const FSRef ref = RefOf(file);
      const FSCatalogInfo info = InfoOf(ref);
      EXPECT_EQ(info.volume, folder.volume);
      EXPECT_GE(info.nodeID, 16u);
      EXPECT_EQ(PathOfRef(ref), file);
      EXPECT_EQ(PathOfSpec(SpecOf(ref)), file);
      EXPECT_EQ(PathOfParent(ref), fs::path(file).parent_path().string());
      const FSRef root = RootOf(ref);
      EXPECT_EQ(PathOfRef(root), top);
      EXPECT_EQ(InfoOf(root).volume, folder.volume);
    }
  }
  if (unavailable.size() == std::size(kKinds)) {
    std::string reasons;
    for (const std::string &reason : unavailable) reasons += reason + "; ";
    GTEST_SKIP() << reasons;
  }
  for (const std::string &reason : unavailable) std::printf("not tested: %s\n", reason.c_str());
}

// Prints the record of the item at ZKT_RECORD_OF, for the test below, run as another process.
TEST_F(CatalogMountsTest, DISABLED_PrintsARecord) {
  const char *path = std::getenv("ZKT_RECORD_OF");
  ASSERT_NE(path, nullptr);
  const FSRef ref = RefOf(path);
  for (UInt8 byte : ref.hidden) std::printf("%02x", byte);
  std::printf("\n");
}

// A record another process made names the same item here through its file handle, on each file
// system that gives handles, btrfs's subvolumes among them.
TEST_F(CatalogMountsTest, ARecordOfAnotherProcessResolvesOnEachFileSystem) {
  ZKT_SKIP_UNDER_EMULATION("starting this program again: /proc/self/exe is qemu itself");
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  std::vector<std::string> unavailable;
  int made = 0;
  for (const char *kind : {"tmpfs", "ext4", "xfs", "btrfs", "btrfs subvolume"}) {
    if (zkt::test::LeftOutUnderEmulation(kind)) continue;
    SCOPED_TRACE(kind);
    const bool subvolume = std::string(kind) == "btrfs subvolume";
    const std::string top = scratch / ("mnt" + std::to_string(made++));
    if (!mounts.Make(subvolume ? "btrfs" : kind, top, top + "-work")) {
      unavailable.push_back(std::string(kind) + ": " + mounts.reason());
      continue;
    }
    std::string file = top + "/f";
    if (subvolume) {
      if (std::system(("btrfs subvolume create " + top + "/sub >/dev/null 2>&1").c_str()) != 0) {
        unavailable.push_back(std::string(kind) + ": btrfs subvolume create failed");
        continue;
      }
      file = top + "/sub/f";
    }
    Write(file);
    FSRef theirs;
    std::string why;
    ASSERT_TRUE(RefMadeByAnotherProcess(file, "*DISABLED_PrintsARecord", &theirs, &why)) << why;
    EXPECT_EQ(PathOfRef(theirs), file);
    EXPECT_EQ(InfoOf(theirs).nodeID, InfoOf(RefOf(file)).nodeID);
    // Deleted, and a new file in its place: the record names nothing.
    fs::remove(file);
    Write(file, "another file");
    EXPECT_EQ(FSGetCatalogInfo(&theirs, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), nsvErr);
  }
  if (unavailable.size() == 5) GTEST_SKIP() << unavailable.front();
  for (const std::string &reason : unavailable) std::printf("not tested: %s\n", reason.c_str());
}

// An item mounted in the root folder of another volume than its own: its records name that
// folder, with that volume, and come back to the item, not to an item of its own volume's root
// that has the same name.
TEST_F(CatalogMountsTest, AnItemInAnotherVolumesRootNamesThatRoot) {
  struct Case {
    const char *name;
    bool folder;
  };
  for (const Case &c : {Case{"a file", false}, Case{"a folder", true}}) {
    SCOPED_TRACE(c.name);
    // A process of its own for each case, so that the volumes are met in the order given; its
    // mounts go with it, and the folder made here is removed here.
    TempFolder scratch;
    const pid_t child = fork();
    if (child == 0) {
      PrivateMounts mounts;
      if (!mounts.available()) _exit(77);
      const std::string own = scratch / "own", other = scratch / "other";
      if (!mounts.Make("tmpfs", own, scratch / "w1") || !mounts.Make("tmpfs", other, scratch / "w2")) _exit(78);
      // The source, and an unrelated item of the same name in its own volume's root.
      const std::string source = own + "/sub/source", sameName = own + "/m", target = other + "/m";
      if (c.folder) {
        fs::create_directories(source);
        Write(source + "/inside");
        fs::create_directories(sameName);
        fs::create_directories(target);
      } else {
        Write(source, "the source");
        Write(sameName, "unrelated");
        Write(target, "");
      }
      std::string wrong;
      // Its own volume is met first, then the other.
      InfoOf(RefOf(source));
      InfoOf(RefOf(other));
      if (!mounts.Bind(source, target)) _exit(79);
      const FSRef ref = RefOf(target);
      const FSSpec spec = SpecOf(ref);
      if (spec.vRefNum != InfoOf(RefOf(other)).volume) wrong += "the spec names another volume; ";
      if (spec.parID != fsRtDirID) wrong += "the spec names another folder; ";
      if (PathOfSpec(spec) != target) wrong += "the spec gives " + PathOfSpec(spec) + "; ";
      if (PathOfRef(ref) != target) wrong += "the record gives " + PathOfRef(ref) + "; ";
      if (PathOfParent(ref) != other) wrong += "the folder is " + PathOfParent(ref) + "; ";
      FSSpec made;
      if (FSMakeFSSpec(spec.vRefNum, spec.parID, spec.name, &made) != noErr || PathOfSpec(made) != target)
        wrong += "FSMakeFSSpec of the spec's parts gives another item; ";
      if (c.folder) {
        const FSRef inside = RefOf(target + "/inside");
        const std::string back = PathOfSpec(SpecOf(inside));
        if (back != target + "/inside") wrong += "an item inside gives " + back + "; ";
      }
      std::fputs(wrong.c_str(), stdout);
      std::fflush(stdout);
      _exit(wrong.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace (needs the superuser)";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "tmpfs cannot be mounted here";
    if (WEXITSTATUS(status) == 79) GTEST_SKIP() << "bind mounts cannot be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A volume first met at a bind mount that then goes is found where it is still mounted: its
// size, its root and its records.
TEST_F(CatalogMountsTest, AVolumeWhoseFirstMountGoesIsFoundWhereItIsStillMounted) {
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string mounted = scratch / "tmpfs", bound = scratch / "bound";
  ASSERT_TRUE(mounts.Make("tmpfs", mounted, scratch / "work")) << mounts.reason();
  fs::create_directories(bound);
  ASSERT_TRUE(mounts.Bind(mounted, bound)) << mounts.reason();
  Write(mounted + "/f");
  const FSRef ofFile = RefOf(bound + "/f");
  const FSVolumeRefNum volume = InfoOf(ofFile).volume;
  EXPECT_EQ(PathOfRef(RootOf(ofFile)), bound);
  ASSERT_TRUE(mounts.Unmount(bound)) << mounts.reason();

  XVolumeParam block;
  std::memset(&block, 0, sizeof block);
  block.ioVRefNum = volume;
  ASSERT_EQ(PBXGetVolInfoSync(&block), noErr);
  struct statvfs expected;
  ASSERT_EQ(statvfs(mounted.c_str(), &expected), 0);
  const UInt64 total = block.ioVTotalBytes;  // a field of a 2-byte packed record
  EXPECT_EQ(total, static_cast<UInt64>(expected.f_blocks) * expected.f_frsize);
  // A new item under the mount that stays, and its records.
  Write(mounted + "/g");
  const FSRef ofNew = RefOf(mounted + "/g");
  EXPECT_EQ(InfoOf(ofNew).volume, volume);
  EXPECT_EQ(PathOfRef(ofNew), mounted + "/g");
  EXPECT_EQ(PathOfSpec(SpecOf(ofNew)), mounted + "/g");
  EXPECT_EQ(PathOfRef(RootOf(ofNew)), mounted);
  // The record made under the mount that went: through its handle, where handles open.
  if (ZKTPlatformFileHandlesUsable()) {
    EXPECT_EQ(PathOfRef(ofFile), mounted + "/f");
  }
}

// Makes path a new file and gives its inode.
ino_t NewFile(const std::string &path) {
  Write(path, "new");
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0);
  return info.st_ino;
}

// Where the file system keeps no birth time (ext4 with 128-byte inodes, which also gives a
// deleted file's inode to the next new file at once), a file deleted and made again in the same
// inode is another item: the record of the old one names nothing, and the new one's records,
// the long way and the short, name the new one.
TEST_F(CatalogMountsTest, WithoutBirthTimesANewFileInADeletedOnesInodeIsAnotherItem) {
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  const std::string top = scratch / "ext4";
  if (!mounts.Make("ext4", top, scratch / "work")) GTEST_SKIP() << mounts.reason();
  const std::string file = top + "/a/f";
  const ino_t first = NewFile(file);
  const FSRef old = RefOf(file);
  FSRef known;
  ASSERT_EQ(ZKTPlatformKnownPathMakeRef(Bytes(file), &known), noErr);
  ASSERT_TRUE(SameRef(known, old));
  fs::remove(file);
  if (NewFile(file) != first) GTEST_SKIP() << "the file system gave the new file another inode";

  // The short way first: it must not take the new file for the old one.
  const OSErr shortWay = ZKTPlatformKnownPathMakeRef(Bytes(file), &known);
  if (shortWay == noErr) {
    EXPECT_FALSE(SameRef(known, old)) << "the short way gave the old item's record";
  }
  const FSRef made = RefOf(file);
  EXPECT_FALSE(SameRef(made, old));
  EXPECT_EQ(PathOfRef(made), file);
  EXPECT_EQ(PathOfSpec(SpecOf(made)), file);
  EXPECT_EQ(FSGetCatalogInfo(&old, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), fnfErr);
  ASSERT_EQ(ZKTPlatformKnownPathMakeRef(Bytes(file), &known), noErr);
  EXPECT_TRUE(SameRef(known, made));
  EXPECT_EQ(PathOfRef(known), file);
}

// Waits for the start of the next second, so that what follows shares one second.
void WaitForANewSecond() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 1000000L));
}

// A folder moved away and a new one put in its place, the file moved into the new one and
// another file made in the old one, all in the second the file was seen in: on a file system of
// whole-second times the file's status-change time is what it was, and the short way must not
// take that to mean it is still in the folder it was seen in.
TEST_F(CatalogMountsTest, AnUnchangedChangeTimeDoesNotKeepAFileInAFolderItLeft) {
  TempFolder scratch;
  PrivateMounts mounts;
  if (!mounts.available()) GTEST_SKIP() << mounts.reason();
  std::vector<std::string> unavailable;
  for (const char *kind : {"ext4", "tmpfs"}) {
    SCOPED_TRACE(kind);
    const std::string top = scratch / ("mnt-" + std::string(kind));
    if (!mounts.Make(kind, top, scratch / ("work-" + std::string(kind)))) {
      unavailable.push_back(std::string(kind) + ": " + mounts.reason());
      continue;
    }
    const std::string a = top + "/A", a2 = top + "/A2", file = a + "/f";
    WaitForANewSecond();
    Write(file);
    SpecOf(RefOf(file));
    FSSpec known;
    ASSERT_EQ(ZKTPlatformKnownPathMakeFSSpec(Bytes(file), &known), noErr);
    fs::rename(a, a2);
    fs::create_directory(a);
    fs::rename(a2 + "/f", file);
    Write(a2 + "/f", "another file");
    // Met, so that the catalog knows the old folder at its new place.
    RefOf(a2 + "/f");
    if (ZKTPlatformKnownPathMakeFSSpec(Bytes(file), &known) == noErr) {
      EXPECT_EQ(PathOfSpec(known), file);
    }
    FSRef ref;
    if (ZKTPlatformKnownPathMakeRef(Bytes(file), &ref) == noErr) {
      EXPECT_EQ(PathOfRef(ref), file);
      EXPECT_EQ(PathOfSpec(SpecOf(ref)), file);
    }
    EXPECT_EQ(PathOfSpec(SpecOf(RefOf(file))), file);
  }
  if (unavailable.size() == 2) GTEST_SKIP() << unavailable.front();
  for (const std::string &reason : unavailable) std::printf("not tested: %s\n", reason.c_str());
}

}  // namespace
