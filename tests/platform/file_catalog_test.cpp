#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "platform/files.h"
#include "platform/test_controls.h"
#include "platform_test_support.h"

#include "tests/support/emulation.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;
using CatalogTest = PlatformTest;

std::string Hex(UInt32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

std::string PascalName(const std::string &name) {
  return std::string(1, static_cast<char>(name.size())) + name;
}

TEST_F(CatalogTest, VolumesAreNumberedAsTheyAreMetAndRootsAreNodeTwo) {
  TempFolder onTmpfs(TmpfsFolder());
  TempFolder inCheckout(CheckoutFolder());
  ASSERT_NE(DeviceOf(onTmpfs.path()), DeviceOf(inCheckout.path()));
  const fs::path tmpfsFile = onTmpfs.file("a/file", "x");
  const fs::path checkoutFile = inCheckout.file("b/file", "x");

  // The first volume this process meets is -100, the next -101.
  const FSCatalogInfo first = InfoOf(RefOf(tmpfsFile));
  const FSCatalogInfo second = InfoOf(RefOf(checkoutFile));
  EXPECT_EQ(first.volume, -100);
  EXPECT_EQ(second.volume, -101);
  EXPECT_EQ(InfoOf(RefOf(onTmpfs / "a")).volume, -100);
  EXPECT_EQ(InfoOf(RefOf(inCheckout.path())).volume, -101);

  for (const fs::path &item : {tmpfsFile, checkoutFile}) {
    SCOPED_TRACE(item);
    const FSCatalogInfo info = InfoOf(RefOf(item));
    const FSCatalogInfo folder = InfoOf(RefOf(item.parent_path()));
    EXPECT_GE(info.nodeID, 16u);
    EXPECT_EQ(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
    EXPECT_EQ(folder.nodeFlags & kFSNodeIsDirectoryMask, kFSNodeIsDirectoryMask);
    EXPECT_EQ(info.parentDirID, folder.nodeID);

    // Up the parent records to the volume's root: node 2 in parent 1, at the mount
    // point, with a zero-filled parent record that designates nothing.
    FSRef ref = RefOf(item);
    for (int depth = 0; depth < 64 && InfoOf(ref).nodeID != fsRtDirID; ++depth) {
      FSRef parent;
      ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, &parent), noErr);
      ref = parent;
    }
    const FSCatalogInfo root = InfoOf(ref);
    EXPECT_EQ(root.nodeID, static_cast<UInt32>(fsRtDirID));
    EXPECT_EQ(root.parentDirID, static_cast<UInt32>(fsRtParID));
    EXPECT_EQ(root.volume, info.volume);
    EXPECT_EQ(PathOfRef(ref), MountTop(item).string());
    FSRef aboveRoot;
    std::memset(&aboveRoot, 0x55, sizeof aboveRoot);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, &aboveRoot), noErr);
    const FSRef zeros{};
    EXPECT_TRUE(SameRef(aboveRoot, zeros));
    EXPECT_EQ(FSGetCatalogInfo(&aboveRoot, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr),
              nsvErr);
  }
}

// The record the host's short way gives, or the error; the long way's record beside it.
struct KnownAnswer {
  OSErr status;
  FSSpec spec;
};
KnownAnswer KnownSpecOf(const fs::path &path) {
  KnownAnswer answer;
  std::memset(&answer.spec, 0xEE, sizeof answer.spec);
  answer.status = ZKTPlatformKnownPathMakeFSSpec(Bytes(path.string()), &answer.spec);
  return answer;
}
FSSpec LongWaySpecOf(const fs::path &path) {
  FSRef ref;
  EXPECT_EQ(FSPathMakeRefWithOptions(Bytes(path.string()), kFSPathMakeRefDoNotFollowLeafSymlink,
                                     &ref, nullptr),
            noErr)
      << path;
  return SpecOf(ref);
}

TEST_F(CatalogTest, AKnownPathGivesTheRecordOfTheLongWay) {
  TempFolder dir;
  const fs::path top = fs::canonical(dir.path());
  dir.file("a/file", "x");
  dir.file("a/" + std::string(80, 'n') + ".txt", "a name that is mangled");
  dir.file("a/caf\xC3\xA9", "a name beyond ASCII");
  dir.file("a/with:colon", "shown with a slash");
  fs::create_symlink(top / "a/file", top / "a/link");
  for (const fs::path &path :
       {top / "a/file", top / ("a/" + std::string(80, 'n') + ".txt"), top / "a/caf\xC3\xA9",
        top / "a/with:colon", top / "a/link", top / "a", fs::path("/"),
        MountTop(TmpfsFolder())}) {
    SCOPED_TRACE(path);
    const FSSpec expected = LongWaySpecOf(path);
    const KnownAnswer known = KnownSpecOf(path);
    ASSERT_EQ(known.status, noErr);
    EXPECT_EQ(std::memcmp(&known.spec, &expected, sizeof expected), 0);
  }
  EXPECT_EQ(ZKTPlatformKnownPathMakeFSSpec(nullptr, nullptr), paramErr);
  EXPECT_EQ(KnownSpecOf(top / "a/missing").status, fnfErr);

  // Changed since it was seen in its folder (its mode, then its contents): the folder is looked
  // at again, and the record is the same.
  const FSSpec before = LongWaySpecOf(top / "a/file");
  const auto change = [&](int round) {
    if (round == 0) fs::permissions(top / "a/file", fs::perms::owner_read, fs::perm_options::replace);
    if (round == 1) fs::permissions(top / "a/file", fs::perms::owner_all, fs::perm_options::replace);
    if (round == 2) dir.file("a/file", "new contents");
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    change(round);
    const KnownAnswer changed = KnownSpecOf(top / "a/file");
    ASSERT_EQ(changed.status, noErr);
    EXPECT_EQ(std::memcmp(&changed.spec, &before, sizeof before), 0);
  }
}

// Wherever the catalog's paths may no longer be the item's, the short way declines and the
// long way is left to tell.
TEST_F(CatalogTest, AKnownPathDeclinesWhatItCannotVouchFor) {
  TempFolder dir;
  const fs::path top = fs::canonical(dir.path());
  dir.file("a/file", "x");
  dir.file("c/file", "x");
  dir.file("d/file", "x");
  dir.file("x/linked", "x");
  dir.file("y/other", "x");
  fs::create_hard_link(top / "x/linked", top / "y/linked");
  // An item vouches for its folder only once its last change is older than a step of the file
  // system's clock, which the catalog sees when it first looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (const char *path : {"a/file", "c/file", "d/file", "x/linked"}) LongWaySpecOf(top / path);
  const UInt32 folderC = InfoOf(RefOf(top / "c")).nodeID;

  // Never met by the catalog.
  dir.file("a/new", "x");
  EXPECT_EQ(KnownSpecOf(top / "a/new").status, fnfErr);
  // Reached through a folder link: not the path the catalog keeps.
  fs::create_symlink(top / "a", top / "alias");
  EXPECT_EQ(KnownSpecOf(top / "alias/file").status, fnfErr);
  // Renamed: the old path is gone, the new one is not yet known.
  fs::rename(top / "d/file", top / "d/moved");
  EXPECT_EQ(KnownSpecOf(top / "d/file").status, fnfErr);
  EXPECT_EQ(KnownSpecOf(top / "d/moved").status, fnfErr);
  EXPECT_EQ(KnownSpecOf(top / "d/moved").status, fnfErr);
  // The folder moved away and a link put in its place: the old path still leads to the item,
  // which has not changed since, so it is still in that folder (wherever the folder is now),
  // and the record names that folder.
  fs::rename(top / "c", top / "c2");
  fs::create_symlink(top / "c2", top / "c");
  const KnownAnswer inMovedFolder = KnownSpecOf(top / "c/file");
  ASSERT_EQ(inMovedFolder.status, noErr);
  EXPECT_EQ(static_cast<UInt32>(inMovedFolder.spec.parID), folderC);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(inMovedFolder.spec.name + 1), inMovedFolder.spec.name[0]), "file");
  // An item of two links, unchanged, reached by its old path through another folder put in
  // the place of its own: its other link is in the folder the path now leads through.
  fs::rename(top / "x", top / "x-old");
  fs::rename(top / "y", top / "x");
  EXPECT_EQ(KnownSpecOf(top / "x/linked").status, fnfErr);
  // The item moved to another folder, reached by its old path through a link.
  fs::rename(top / "a/file", top / "d/file");
  fs::rename(top / "a", top / "a-old");
  fs::create_symlink(top / "d", top / "a");
  EXPECT_EQ(KnownSpecOf(top / "a/file").status, fnfErr);

  // Once the long way has met them again, the short way gives what it gives.
  for (const char *path : {"d/moved", "c/file", "a/file", "x/linked"}) {
    SCOPED_TRACE(path);
    const FSSpec expected = LongWaySpecOf(fs::canonical(top / path));
    const KnownAnswer known = KnownSpecOf(fs::canonical(top / path));
    ASSERT_EQ(known.status, noErr);
    EXPECT_EQ(std::memcmp(&known.spec, &expected, sizeof expected), 0);
  }
}

TEST_F(CatalogTest, AnItemIsKnownByDeviceAndInodeNotByPath) {
  ZKTPlatformSetFileHandlesEnabled(false);  // the path check, as without the capability
  TempFolder dir;
  const fs::path original = dir.file("first", "1");
  const FSRef ref = RefOf(original);
  const UInt32 node = InfoOf(ref).nodeID;

  fs::rename(original, dir / "renamed");
  dir.file("first", "an impostor at the old path");
  // The old path names another item now: the record does not take it for its own.
  EXPECT_EQ(PathOfRef(ref), "<error " + std::to_string(fnfErr) + ">");
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), fnfErr);
  EXPECT_NE(InfoOf(RefOf(original)).nodeID, node);

  // Met again under its new name, the item keeps its node ID and the old record
  // designates it there.
  const FSRef renamed = RefOf(dir / "renamed");
  EXPECT_EQ(InfoOf(renamed).nodeID, node);
  EXPECT_TRUE(SameRef(renamed, ref));
  EXPECT_EQ(PathOfRef(ref), fs::canonical(dir / "renamed"));

  fs::remove(dir / "renamed");
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), fnfErr);
  Owned<CFURLRef> url(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
  EXPECT_FALSE(url);
}

TEST_F(CatalogTest, RecordsOfRandomBytesAreRefused) {
  TempFolder dir;
  const FSRef real = RefOf(dir.file("file", "x"));
  const std::string realPath = PathOfRef(real);
  const FSCatalogInfo known = InfoOf(real);
  std::mt19937 random(20261222);
  for (int round = 0; round < 2000; ++round) {
    FSRef ref;
    for (UInt8 &byte : ref.hidden) byte = static_cast<UInt8>(random());
    if (round % 2 == 1) {  // a real record with some bytes changed
      ref = real;
      for (int flips = 1 + round % 4; flips > 0; --flips)
        ref.hidden[random() % sizeof ref.hidden] ^= static_cast<UInt8>(1 + random() % 255);
      if (SameRef(ref, real)) continue;
    }
    FSCatalogInfo info;
    HFSUniStr255 name;
    FSSpec spec;
    FSRef parent;
    const OSErr status = FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, &name, &spec, &parent);
    // A changed process mark alone is another process's record of the same file, which its
    // handle may still find; anything else designates nothing.
    UInt8 path[256];
    if (status == noErr) {
      EXPECT_EQ(PathOfRef(ref), realPath);
      continue;
    }
    EXPECT_TRUE(status == nsvErr || status == fnfErr) << status;
    EXPECT_NE(FSRefMakePath(&ref, path, sizeof path), noErr);
    EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref), nullptr);

    FSSpec randomSpec;
    auto *bytes = reinterpret_cast<UInt8 *>(&randomSpec);
    for (size_t i = 0; i < sizeof randomSpec; ++i) bytes[i] = static_cast<UInt8>(random());
    if (round % 3 == 0) {  // a known volume and folder, a random name
      randomSpec.vRefNum = known.volume;
      randomSpec.parID = static_cast<SInt32>(known.parentDirID);
      randomSpec.name[0] = static_cast<UInt8>(1 + random() % 63);  // empty: the folder itself
    }
    FSRef fromSpec;
    const OSErr specStatus = FSpMakeFSRef(&randomSpec, &fromSpec);
    EXPECT_TRUE(specStatus == nsvErr || specStatus == fnfErr || specStatus == dirNFErr ||
                specStatus == bdNamErr)
        << specStatus;
  }
}

TEST_F(CatalogTest, DISABLED_PrintsARecordForAnotherProcess) {
  const char *path = std::getenv("ZKT_RECORD_OF");
  ASSERT_NE(path, nullptr);
  const FSRef ref = RefOf(path);
  for (UInt8 byte : ref.hidden) std::printf("%02x", byte);
  std::printf("\n");
}

TEST_F(CatalogTest, ARecordOfAnotherProcessIsRefused) {
  ZKT_SKIP_UNDER_EMULATION("a way to start this program again: /proc/self/exe is the emulator itself");
  TempFolder dir;
  const fs::path file = dir.file("file", "x");
  const FSRef mine = RefOf(file);
  FSRef theirs;
  std::string why;
  ASSERT_TRUE(RefMadeByAnotherProcess(file.string(), "*PrintsARecordForAnotherProcess", &theirs, &why)) << why;
  EXPECT_FALSE(SameRef(theirs, mine));
  // Their node IDs mean nothing here: by the path check the record is refused; through its
  // file handle it is the same file, never another.
  ZKTPlatformSetFileHandlesEnabled(false);
  EXPECT_EQ(FSGetCatalogInfo(&theirs, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), nsvErr);
  ZKTPlatformSetFileHandlesEnabled(true);
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  EXPECT_EQ(PathOfRef(theirs), fs::canonical(file).string());
  fs::remove(file);
  dir.file("file", "a new file in its place");
  EXPECT_EQ(FSGetCatalogInfo(&theirs, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), nsvErr);
}

TEST_F(CatalogTest, SpecsOfExistingAndMissingItems) {
  TempFolder dir;
  const fs::path file = dir.file("folder/report.pdf", "x");
  const FSCatalogInfo folder = InfoOf(RefOf(dir / "folder"));

  FSSpec spec;
  ASSERT_EQ(FSMakeFSSpec(folder.volume, static_cast<SInt32>(folder.nodeID),
                         reinterpret_cast<ConstStr255Param>(PascalName("report.pdf").c_str()), &spec),
            noErr);
  EXPECT_EQ(+spec.vRefNum, folder.volume);
  EXPECT_EQ(+spec.parID, static_cast<SInt32>(folder.nodeID));
  EXPECT_EQ(SpecName(spec), "report.pdf");
  const FSSpec fromCatalog = SpecOf(RefOf(file));
  EXPECT_EQ(std::memcmp(&spec, &fromCatalog, sizeof spec), 0);
  FSRef ref;
  ASSERT_EQ(FSpMakeFSRef(&spec, &ref), noErr);
  EXPECT_TRUE(SameRef(ref, RefOf(file)));

  // A name that does not exist in an existing folder: fnfErr, and the FSSpec filled.
  std::memset(&spec, 0, sizeof spec);
  EXPECT_EQ(FSMakeFSSpec(folder.volume, static_cast<SInt32>(folder.nodeID),
                         reinterpret_cast<ConstStr255Param>(PascalName("not yet").c_str()), &spec),
            fnfErr);
  EXPECT_EQ(+spec.vRefNum, folder.volume);
  EXPECT_EQ(+spec.parID, static_cast<SInt32>(folder.nodeID));
  EXPECT_EQ(SpecName(spec), "not yet");
  EXPECT_EQ(FSpMakeFSRef(&spec, &ref), fnfErr);
  UInt8 path[4096];
  EXPECT_EQ(ZKTPlatformFSSpecMakePath(&spec, path, sizeof path), fnfErr);
  EXPECT_EQ(reinterpret_cast<const char *>(path), fs::canonical(dir / "folder").string() + "/not yet");
  EXPECT_EQ(ZKTPlatformFSSpecMakePath(&fromCatalog, path, sizeof path), noErr);
  EXPECT_EQ(reinterpret_cast<const char *>(path), fs::canonical(file).string());
  EXPECT_EQ(ZKTPlatformFSSpecMakePath(&fromCatalog, path, 5), paramErr);

  // An empty name is the folder itself; the root's spec has parent ID 1.
  ASSERT_EQ(FSMakeFSSpec(folder.volume, static_cast<SInt32>(folder.nodeID), nullptr, &spec), noErr);
  EXPECT_EQ(SpecName(spec), "folder");
  EXPECT_EQ(+spec.parID, static_cast<SInt32>(InfoOf(RefOf(dir.path())).nodeID));
  ASSERT_EQ(FSMakeFSSpec(folder.volume, fsRtDirID, nullptr, &spec), noErr);
  EXPECT_EQ(+spec.parID, fsRtParID);
  ASSERT_EQ(FSpMakeFSRef(&spec, &ref), noErr);
  EXPECT_EQ(PathOfRef(ref), MountTop(dir.path()).string());
  spec.name[0] = 3;  // in the parent of roots any name stands for the volume's root
  std::memcpy(spec.name + 1, "any", 3);
  FSRef root;
  ASSERT_EQ(FSpMakeFSRef(&spec, &root), noErr);
  EXPECT_TRUE(SameRef(root, ref));

  // Volume 0, folder 0: the current directory.
  const fs::path previous = fs::current_path();
  fs::current_path(dir / "folder");
  const OSErr fromHere = FSMakeFSSpec(0, 0, reinterpret_cast<ConstStr255Param>(PascalName("report.pdf").c_str()), &spec);
  fs::current_path(previous);
  EXPECT_EQ(fromHere, noErr);
  EXPECT_EQ(std::memcmp(&spec, &fromCatalog, sizeof spec), 0);

  struct Case {
    FSVolumeRefNum vRefNum;
    SInt32 dirID;
    std::string name;
    OSErr status;
  };
  const auto id = static_cast<SInt32>(folder.nodeID);
  for (const Case &c : {Case{-5, id, "report.pdf", nsvErr}, Case{-30000, id, "x", nsvErr},
                        Case{folder.volume, 0x7FFFFFF0, "x", dirNFErr},
                        Case{folder.volume, id, "a:b", bdNamErr},
                        Case{folder.volume, id, "..", bdNamErr},
                        Case{folder.volume, id, std::string(64, 'n'), bdNamErr}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FSMakeFSSpec(c.vRefNum, c.dirID,
                           reinterpret_cast<ConstStr255Param>(PascalName(c.name).c_str()), &spec),
              c.status);
  }
  EXPECT_EQ(FSMakeFSSpec(folder.volume, id, nullptr, nullptr), paramErr);
  EXPECT_EQ(FSpMakeFSRef(nullptr, &ref), paramErr);
}

// A folder that is unknown, gone or a file is dirNFErr, and the caller's record or path keeps
// every byte it had; only a missing leaf in an existing folder is fnfErr with the record filled.
TEST_F(CatalogTest, AMissingOrNonFolderParentIsDirNFErrAndTouchesNothing) {
  TempFolder dir;
  const fs::path file = dir.file("t.txt", "t");
  dir.file("gone/sub/f.txt", "f");
  const FSCatalogInfo ofFile = InfoOf(RefOf(file));
  const FSCatalogInfo ofSub = InfoOf(RefOf(dir / "gone/sub"));
  fs::remove_all(dir / "gone/sub");
  struct Case {
    const char *what;
    SInt32 dirID;
  };
  for (const Case &c : {Case{"a regular file", static_cast<SInt32>(ofFile.nodeID)},
                        Case{"a vanished folder", static_cast<SInt32>(ofSub.nodeID)},
                        Case{"an unknown folder ID", 0x7FFFFFF0}}) {
    SCOPED_TRACE(c.what);
    FSSpec spec;
    std::memset(&spec, 0xA5, sizeof spec);
    const FSSpec before = spec;
    EXPECT_EQ(FSMakeFSSpec(ofFile.volume, c.dirID, reinterpret_cast<ConstStr255Param>(PascalName("child").c_str()),
                           &spec),
              dirNFErr);
    EXPECT_EQ(std::memcmp(&spec, &before, sizeof spec), 0);

    FSSpec named = SpecOf(RefOf(file));
    named.parID = c.dirID;
    std::memcpy(named.name, PascalName("child").c_str(), 6);
    FSRef ref;
    std::memset(&ref, 0xA5, sizeof ref);
    const FSRef refBefore = ref;
    EXPECT_EQ(FSpMakeFSRef(&named, &ref), dirNFErr);
    EXPECT_TRUE(SameRef(ref, refBefore));
    UInt8 path[4096];
    std::memset(path, 0xA5, sizeof path);
    EXPECT_EQ(ZKTPlatformFSSpecMakePath(&named, path, sizeof path), dirNFErr);
    EXPECT_EQ(path[0], 0xA5) << "no path is written";
  }

  FSSpec spec;
  std::memset(&spec, 0xA5, sizeof spec);
  const FSCatalogInfo top = InfoOf(RefOf(dir.path()));
  ASSERT_EQ(FSMakeFSSpec(top.volume, static_cast<SInt32>(top.nodeID),
                         reinterpret_cast<ConstStr255Param>(PascalName("later").c_str()), &spec),
            fnfErr);
  EXPECT_EQ(+spec.vRefNum, top.volume);
  EXPECT_EQ(+spec.parID, static_cast<SInt32>(top.nodeID));
  EXPECT_EQ(SpecName(spec), "later");
  for (size_t at = 1 + spec.name[0]; at <= kFSSpecNameMax; ++at) EXPECT_EQ(spec.name[at], 0) << at;
  const FSSpec made = SpecOf(RefOf(file));
  EXPECT_EQ(std::memcmp(spec.name + 1 + kFSSpecNameMax, made.name + 1 + kFSSpecNameMax, 4), 0)
      << "the mark of this process";
}

TEST_F(CatalogTest, AColonOfALinuxNameIsASlashInItsSpec) {
  TempFolder dir;
  const fs::path file = dir.file("12:30 notes", "x");
  const FSSpec spec = SpecOf(RefOf(file));
  EXPECT_EQ(SpecName(spec), "12/30 notes");
  FSRef ref;
  ASSERT_EQ(FSpMakeFSRef(&spec, &ref), noErr);
  EXPECT_EQ(PathOfRef(ref), fs::canonical(file).string());
}

// A leaf that does not fit an FSSpec is mangled: a prefix, '#', the node ID in
// hexadecimal, and the extension where it fits; the FSSpec still finds the item.
TEST_F(CatalogTest, LeavesThatDoNotFitGetMangledNames) {
  TempFolder dir;
  struct Case {
    std::string leaf;
    std::string prefix;     // what the mangled name starts with
    std::string extension;  // what it ends with after the node ID
    bool mangled;
  };
  const size_t most = kFSSpecNameMax;
  const Case cases[] = {
      {std::string(most, 'x'), "", "", false},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "", "", false},  // é and € are Mac Roman
      {std::string(most + 1, 'y'), std::string(most - 3, 'y'), "", true},
      {std::string(200, 'a') + ".txt", std::string(most - 3 - 4, 'a'), ".txt", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "", ".txt", true},      // 日本語.txt
      {"Smile \xF0\x9F\x98\x80 please", "Smile ", "", true},              // an emoji
      {"A\xCC\x88rger.txt", "A", ".txt", true},                             // form D
      {"bad \xFF\xFE bytes.dat", "bad ", ".dat", true},                     // not UTF-8
      {std::string(70, 'n') + "." + std::string(20, 'e'), std::string(70, 'n'), "", true},  // an extension too long to keep
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.leaf);
    const fs::path file = dir.file(c.leaf, "x");
    const FSRef ref = RefOf(file);
    const FSSpec spec = SpecOf(ref);
    const std::string name = SpecName(spec);
    EXPECT_LE(name.size(), most);
    if (!c.mangled) {
      // The spec name is the leaf in Mac Roman: check by converting it back.
      Owned<CFStringRef> back(CFStringCreateWithBytes(kCFAllocatorDefault, spec.name + 1,
                                                      spec.name[0], kCFStringEncodingMacRoman, false));
      EXPECT_EQ(Utf8(back.get()), c.leaf);
    } else {
      const std::string tag = std::string("#") + Hex(InfoOf(ref).nodeID);
      EXPECT_EQ(name, c.prefix.substr(0, most - tag.size() - c.extension.size()) + tag + c.extension);
    }
    FSRef found;
    ASSERT_EQ(FSpMakeFSRef(&spec, &found), noErr);
    EXPECT_TRUE(SameRef(found, ref));
    FSSpec made;
    ASSERT_EQ(FSMakeFSSpec(spec.vRefNum, spec.parID, spec.name, &made), noErr);
    EXPECT_EQ(std::memcmp(&made, &spec, sizeof spec), 0);
  }

  // A mangled name given out for one folder finds nothing in another, and a name that
  // merely looks mangled is taken as it is.
  const fs::path longFile = dir.file(std::string(100, 'q'), "x");
  FSSpec elsewhere = SpecOf(RefOf(longFile));
  const FSCatalogInfo other = InfoOf(RefOf(fs::path(dir.file("other/file", "x")).parent_path()));
  elsewhere.parID = static_cast<SInt32>(other.nodeID);
  FSRef found;
  EXPECT_EQ(FSpMakeFSRef(&elsewhere, &found), fnfErr);
  const fs::path lookalike = dir.file("other/plain#10", "x");
  const FSSpec lookalikeSpec = SpecOf(RefOf(lookalike));
  EXPECT_EQ(SpecName(lookalikeSpec), "plain#10");
  ASSERT_EQ(FSpMakeFSRef(&lookalikeSpec, &found), noErr);
  EXPECT_EQ(PathOfRef(found), fs::canonical(lookalike).string());
}

TEST_F(CatalogTest, NamesInTheCatalogInformation) {
  TempFolder dir;
  struct Case {
    std::string leaf;
    std::u16string units;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xC3\x84rger.txt", u"\u00C4rger.txt"},
      {"A\xCC\x88rger", u"A\u0308rger"},  // kept in the form it has on disk
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {std::string(255, 'z'), std::u16string(255, u'z')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.leaf);
    const FSRef ref = RefOf(dir.file(c.leaf, "x"));
    HFSUniStr255 name;
    std::memset(&name, 0xAB, sizeof name);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr), noErr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name.unicode), name.length), c.units);
  }
  // A leaf that is not UTF-8 has no Unicode name; the other answers are still given.
  const FSRef bad = RefOf(dir.file("bad\xFF", "x"));
  HFSUniStr255 name;
  EXPECT_EQ(FSGetCatalogInfo(&bad, kFSCatInfoNone, nullptr, &name, nullptr, nullptr), bdNamErr);
  FSCatalogInfo info;
  EXPECT_EQ(FSGetCatalogInfo(&bad, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
  EXPECT_EQ(FSGetCatalogInfo(&bad, kFSCatInfoNodeID, nullptr, nullptr, nullptr, nullptr), paramErr);
  EXPECT_EQ(FSGetCatalogInfo(nullptr, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), paramErr);

  // The root of "/" has an empty name, another mount point's root the leaf of its path.
  const FSRef root = RefOf("/");
  ASSERT_EQ(FSGetCatalogInfo(&root, kFSCatInfoNone, nullptr, &name, nullptr, nullptr), noErr);
  EXPECT_EQ(name.length, 0);
  const FSRef shm = RefOf(MountTop(TmpfsFolder()));
  ASSERT_EQ(FSGetCatalogInfo(&shm, kFSCatInfoNodeID, &info, &name, nullptr, nullptr), noErr);
  EXPECT_EQ(info.nodeID, static_cast<UInt32>(fsRtDirID));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name.unicode), name.length), u"shm");
}

TEST_F(CatalogTest, RefsFromAParentAndAUnicodeName) {
  TempFolder dir;
  const fs::path file = dir.file("\xC3\x84rger.txt", "x");
  const FSRef folder = RefOf(dir.path());
  const std::u16string name = u"\u00C4rger.txt";
  FSRef ref;
  ASSERT_EQ(FSMakeFSRefUnicode(&folder, name.size(), reinterpret_cast<const UniChar *>(name.data()), 0, &ref),
            noErr);
  EXPECT_TRUE(SameRef(ref, RefOf(file)));

  struct Case {
    std::u16string name;
    OSErr status;
  };
  for (const Case &c : {Case{u"A\u0308rger.txt", fnfErr},  // names are matched exactly
                        Case{u"missing", fnfErr}, Case{u"", bdNamErr}, Case{u".", bdNamErr},
                        Case{u"..", bdNamErr}, Case{u"a/b", bdNamErr},
                        Case{std::u16string(255, u'\u00E9'), bdNamErr},  // 510 bytes in UTF-8
                        Case{std::u16string(256, u'a'), bdNamErr},
                        Case{u"\xD800", bdNamErr}}) {
    EXPECT_EQ(FSMakeFSRefUnicode(&folder, c.name.size(),
                                 reinterpret_cast<const UniChar *>(c.name.data()), 0, &ref),
              c.status);
  }
  const FSRef fileRef = RefOf(file);
  EXPECT_EQ(FSMakeFSRefUnicode(&fileRef, 1, reinterpret_cast<const UniChar *>(u"x"), 0, &ref), fnfErr);
}

TEST_F(CatalogTest, WhatAnotherThreadLearnsOfAnItemReachesAThreadThatFoundItBefore) {
  ZKTPlatformSetFileHandlesEnabled(false);  // so that only the catalog can tell where it went
  TempFolder dir;
  const fs::path original = dir.file("before", "1");
  const FSRef ref = RefOf(original);
  // A thread that has just found the item (and its folder) asks for it again once another
  // thread has met it under a new name.
  std::promise<void> moved;
  std::promise<std::string> first;
  std::string again;
  std::thread finder([&] {
    // Both finds are made before the item is moved, which waits for the first.
    const std::string found = PathOfRef(ref);
    InfoOf(ref);
    first.set_value(found);
    moved.get_future().wait();
    again = PathOfRef(ref);
  });
  EXPECT_EQ(first.get_future().get(), fs::canonical(original).string());
  fs::rename(original, dir / "after");
  RefOf(dir / "after");
  moved.set_value();
  finder.join();
  EXPECT_EQ(again, fs::canonical(dir / "after"));
}

TEST_F(CatalogTest, ThreadsMeetingTheSameItemsGetTheSameRecords) {
  TempFolder dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 50; ++i)
    files.push_back(dir.file(std::string("d") + std::to_string(i % 5) + "/f" + std::to_string(i), "x"));
  std::vector<std::vector<FSRef>> seen(8, std::vector<FSRef>(files.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < files.size(); ++k) {
        const size_t i = (k * 7 + t * 13) % files.size();  // each thread in its own order
        FSPathMakeRef(Bytes(files[i].string()), &seen[t][i], nullptr);
      }
    });
  for (std::thread &thread : threads) thread.join();
  std::set<UInt32> nodes;
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t t = 1; t < seen.size(); ++t) EXPECT_TRUE(SameRef(seen[t][i], seen[0][i])) << i;
    EXPECT_EQ(PathOfRef(seen[0][i]), fs::canonical(files[i]).string());
    nodes.insert(InfoOf(seen[0][i]).nodeID);
  }
  EXPECT_EQ(nodes.size(), files.size());
}

// Far more items than the catalog's index by inode first has room for, with hard links among them:
// each is found again as the item it was after the index has grown, not catalogued anew.
TEST_F(CatalogTest, ItemsStayFoundAsTheCatalogGrows) {
  TempFolder dir;
  std::vector<fs::path> files;
  std::vector<FSRef> first;
  for (int i = 0; i < 2000; ++i) {
    if (i % 10 == 9) {
      files.push_back(dir / ("link" + std::to_string(i)));
      fs::create_hard_link(files[files.size() - 2], files.back());
    } else {
      files.push_back(dir.file("f" + std::to_string(i), "x"));
    }
    first.push_back(RefOf(files.back()));
  }
  std::set<UInt32> nodes;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(SameRef(RefOf(files[i]), first[i])) << files[i];
    EXPECT_EQ(PathOfRef(first[i]), fs::canonical(files[i]).string());
    nodes.insert(InfoOf(first[i]).nodeID);
  }
  EXPECT_EQ(nodes.size(), files.size()) << "a hard link is an item of its own";
}

TEST_F(CatalogTest, ASymbolicLinkCanBeTheItemItself) {
  TempFolder dir;
  const fs::path target = dir.file("target", "x");
  fs::create_symlink(target, dir / "link");
  FSRef followed, itself;
  ASSERT_EQ(FSPathMakeRef(Bytes((dir / "link")), &followed, nullptr), noErr);
  ASSERT_EQ(FSPathMakeRefWithOptions(Bytes((dir / "link")), kFSPathMakeRefDoNotFollowLeafSymlink,
                                     &itself, nullptr),
            noErr);
  EXPECT_EQ(PathOfRef(followed), fs::canonical(target).string());
  EXPECT_EQ(PathOfRef(itself), fs::canonical(dir.path()).string() + "/link");
  EXPECT_NE(InfoOf(followed).nodeID, InfoOf(itself).nodeID);
}

}  // namespace

namespace {

FSSpec SpecNamed(const FSCatalogInfo &folder, const std::string &name) {
  FSSpec spec;
  std::memset(&spec, 0, sizeof spec);
  EXPECT_EQ(FSMakeFSSpec(folder.volume, static_cast<SInt32>(folder.nodeID),
                         reinterpret_cast<ConstStr255Param>(PascalName(name).c_str()), &spec),
            noErr)
      << name;
  return spec;
}

std::string PathOfSpec(const FSSpec &spec) {
  FSRef ref;
  const OSErr status = FSpMakeFSRef(&spec, &ref);
  return status == noErr ? PathOfRef(ref) : "<error " + std::to_string(status) + ">";
}

}  // namespace

TEST_F(CatalogTest, ALiteralNameWinsAndAMangledNameNamesNoExistingEntry) {
  TempFolder dir;
  const fs::path longFile = dir.file(std::string(100, 'L') + ".txt", "long");
  const FSSpec first = SpecOf(RefOf(longFile));
  const std::string mangled = SpecName(first);
  ASSERT_NE(mangled.find('#'), std::string::npos);
  // A file whose literal name is that mangled name: the literal name is its own.
  const fs::path literal = dir.file(mangled, "literal");
  const FSCatalogInfo folder = InfoOf(RefOf(dir.path()));
  EXPECT_EQ(PathOfSpec(SpecNamed(folder, mangled)), fs::canonical(literal).string());
  EXPECT_EQ(SpecName(SpecOf(RefOf(literal))), mangled);
  EXPECT_EQ(PathOfSpec(first), fs::canonical(literal).string()) << "the older record now spells the literal name";

  // The long name gets another mangled name, which names it and nothing else.
  const FSSpec second = SpecOf(RefOf(longFile));
  EXPECT_NE(SpecName(second), mangled);
  EXPECT_NE(SpecName(second).find('#'), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / SpecName(second)));
  EXPECT_EQ(PathOfSpec(second), fs::canonical(longFile).string());
}

TEST_F(CatalogTest, HardLinksAreItemsOfTheirOwn) {
  for (const bool handles : {false, true}) {
    SCOPED_TRACE(handles ? "file handles" : "path check");
    ZKTPlatformSetFileHandlesEnabled(handles);
    TempFolder dir;
    const fs::path a = dir.file("h1/a.txt", "shared");
    fs::create_directories(dir / "h2");
    const fs::path b = dir / "h2/b.txt";
    fs::create_hard_link(a, b);
    const FSRef ofA = RefOf(a);
    const FSSpec specOfA = SpecOf(ofA);
    const FSRef ofB = RefOf(b);
    EXPECT_FALSE(SameRef(ofA, ofB));
    EXPECT_NE(InfoOf(ofA).nodeID, InfoOf(ofB).nodeID);
    EXPECT_EQ(PathOfRef(ofA), fs::canonical(a).string()) << "not the path seen last";
    EXPECT_EQ(PathOfRef(ofB), fs::canonical(b).string());
    EXPECT_EQ(PathOfSpec(specOfA), fs::canonical(a).string());
    EXPECT_TRUE(SameRef(RefOf(a), ofA)) << "each spelling keeps its record";
  }
}

// One file bind-mounted at two points (from the same file system and from another): like hard
// links, the two points are items of their own, and each record resolves to the point it was
// made from, whichever was met last. The mounts are made in a child process with a mount
// namespace of its own, so nothing outside it sees them.
TEST_F(CatalogTest, TwoBindMountsOfOneFileAreItemsOfTheirOwn) {
  TempFolder onTmpfs(TmpfsFolder());
  TempFolder inCheckout(CheckoutFolder());
  struct Case {
    const char *name;
    fs::path source;
  };
  for (const Case &c : {Case{"from the same file system", inCheckout.file("source.txt", "s")},
                        Case{"from a tmpfs", onTmpfs.file("source.txt", "s")}}) {
    for (const bool handles : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (handles ? ", file handles" : ", path check"));
      const std::string folder = std::string(c.name) + (handles ? " 1" : " 0");
      const fs::path a = fs::canonical(inCheckout.file(folder + "/m1/a.txt", ""));
      const fs::path b = fs::canonical(inCheckout.file(folder + "/m2/b.txt", ""));
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      const pid_t child = fork();
      if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(c.source.c_str(), a.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(c.source.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
          _exit(77);
        ZKTPlatformSetFileHandlesEnabled(handles);
        std::string wrong;
        struct stat ofSource, atA, atB;
        if (stat(c.source.c_str(), &ofSource) != 0 || stat(a.c_str(), &atA) != 0 || stat(b.c_str(), &atB) != 0 ||
            atA.st_ino != ofSource.st_ino || atB.st_ino != ofSource.st_ino)
          wrong += "the mounts do not show the source; ";
        const FSRef ofA = RefOf(a);
        const FSSpec specOfA = SpecOf(ofA);
        const FSRef ofB = RefOf(b);
        const FSSpec specOfB = SpecOf(ofB);
        if (SameRef(ofA, ofB)) wrong += "one record for both points; ";
        if (PathOfRef(ofA) != a.string()) wrong += "the record of a gives " + PathOfRef(ofA) + "; ";
        if (PathOfRef(ofB) != b.string()) wrong += "the record of b gives " + PathOfRef(ofB) + "; ";
        if (PathOfSpec(specOfA) != a.string()) wrong += "the spec of a gives " + PathOfSpec(specOfA) + "; ";
        if (PathOfSpec(specOfB) != b.string()) wrong += "the spec of b gives " + PathOfSpec(specOfB) + "; ";
        if (!SameRef(RefOf(a), ofA)) wrong += "a met again gets another record; ";
        if (write(report[1], wrong.data(), wrong.size()) != static_cast<ssize_t>(wrong.size())) _exit(2);
        _exit(wrong.empty() ? 0 : 1);
      }
      close(report[1]);
      std::string told;
      char chunk[256];
      for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;) told.append(chunk, size_t(got));
      close(report[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace can be made here";
      EXPECT_EQ(WEXITSTATUS(status), 0) << told;
    }
  }
}

TEST_F(CatalogTest, ThroughFileHandlesARecordFollowsItsItemAndDiesWithIt) {
  if (!ZKTPlatformFileHandlesUsable()) GTEST_SKIP() << "file handles cannot be opened here";
  TempFolder dir;
  const fs::path file = dir.file("from/f.txt", "f");
  const fs::path child = dir.file("folder/inner.txt", "i");
  const FSRef ofFile = RefOf(file);
  const FSRef ofChild = RefOf(child);
  fs::create_directories(dir / "to");
  fs::rename(file, dir / "to/g.txt");
  fs::rename(dir / "folder", dir / "moved");
  // Neither new path has been looked up: the records find their items there themselves.
  EXPECT_EQ(PathOfRef(ofFile), fs::canonical(dir / "to/g.txt"));
  EXPECT_EQ(PathOfRef(ofChild), fs::canonical(dir / "moved/inner.txt"));
  EXPECT_EQ(InfoOf(ofFile).parentDirID, InfoOf(RefOf(dir / "to")).nodeID);

  // Deleted, the item stays gone, also when a new file takes its inode.
  struct stat old;
  ASSERT_EQ(lstat((dir / "to/g.txt").c_str(), &old), 0);
  fs::remove(dir / "to/g.txt");
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    const fs::path next = dir.file("to/g.txt", "new");
    struct stat now;
    ASSERT_EQ(lstat(next.c_str(), &now), 0);
    reused = now.st_ino == old.st_ino;
    if (!reused) fs::rename(next, dir / ("to/kept" + std::to_string(i)));
  }
  EXPECT_EQ(FSGetCatalogInfo(&ofFile, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), fnfErr)
      << (reused ? "the inode was reused" : "the inode was not reused");
}
