/*
 * Asks PBXGetVolInfoSync about volumes and compares its answers with statvfs, with the name of a
 * mount point and with figures planted through a test control. A path is turned into a volume
 * reference number by VolumeOf, put into a cleared XVolumeParam by QueryFor, and the filled block
 * is then examined. The failure cases also check which fields a refused call leaves alone. The
 * planted answer is shared state, switched on and off again within its own test.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "file_test_support.h"
#include "platform/volumes.h"
#include "platform/test_controls.h"
#include "platform_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zkt::test;
using VolumesTest = PlatformTest;

// A zero ioVolIndex makes the reference number select the volume, and the null ioNamePtr means no
// name is written. Tests that want more change the block afterwards.
XVolumeParam QueryFor(FSVolumeRefNum vRefNum) {
  XVolumeParam block;
  std::memset(&block, 0, sizeof block);
  block.ioVRefNum = vRefNum;
  block.ioXVersion = 0;
  block.ioVolIndex = 0;
  block.ioNamePtr = nullptr;
  return block;
}

FSVolumeRefNum VolumeOf(const fs::path &path) { return SpecOf(RefOf(path)).vRefNum; }

TEST_F(VolumesTest, SizesAreThoseOfStatvfs) {
  TempFolder inCheckout(CheckoutFolder());
  TempFolder onTmpfs(TmpfsFolder());
  for (const fs::path folder : {inCheckout.path(), onTmpfs.path()}) {
    SCOPED_TRACE(folder);
    const fs::path file = folder / "file";
    std::ofstream(file) << "x";
    XVolumeParam block = QueryFor(VolumeOf(file));
    ASSERT_EQ(PBXGetVolInfoSync(&block), noErr);
    // Unary plus yields a plain value, so the macro binds its reference to a temporary and not to
    // the field itself.
    EXPECT_EQ(+block.ioResult, noErr);
    struct statvfs info;
    ASSERT_EQ(statvfs(folder.c_str(), &info), 0);
    // Widening before the multiplication matters where f_blocks is 32 bits: 1048576 blocks of 4096
    // bytes make 4294967296, one more than 32 bits hold.
    EXPECT_EQ(+block.ioVTotalBytes, static_cast<UInt64>(info.f_blocks) * info.f_frsize);
    // Other writers may change the free space between the two looks.
    const double free = static_cast<double>(static_cast<UInt64>(info.f_bavail) * info.f_frsize);
    EXPECT_NEAR(static_cast<double>(block.ioVFreeBytes), free, 64.0 * 1024 * 1024);
    EXPECT_LE(+block.ioVFreeBytes, +block.ioVTotalBytes);
    EXPECT_EQ(+block.ioVAlBlkSiz, info.f_frsize);
  }
  // The two file systems are told apart.
  XVolumeParam checkout = QueryFor(VolumeOf(inCheckout.path()));
  XVolumeParam tmpfs = QueryFor(VolumeOf(onTmpfs.path()));
  EXPECT_NE(+checkout.ioVRefNum, +tmpfs.ioVRefNum);
  ASSERT_EQ(PBXGetVolInfoSync(&checkout), noErr);
  ASSERT_EQ(PBXGetVolInfoSync(&tmpfs), noErr);
  struct statvfs a, b;
  ASSERT_EQ(statvfs(inCheckout.path().c_str(), &a), 0);
  ASSERT_EQ(statvfs(onTmpfs.path().c_str(), &b), 0);
  // Two distinct file systems may happen to be the same size, so the totals must differ only when
  // statvfs says they do.
  if (a.f_blocks * a.f_frsize != b.f_blocks * b.f_frsize) {
    EXPECT_NE(+checkout.ioVTotalBytes, +tmpfs.ioVTotalBytes);
  }
}

TEST_F(VolumesTest, TheVolumeNameIsTheLeafOfItsMountPoint) {
  Str255 name;
  // With this fill an unwritten name would show a length byte of 238, not pass as an empty string.
  std::memset(name, 0xEE, sizeof name);
  XVolumeParam block = QueryFor(VolumeOf(MountTop(TmpfsFolder())));
  block.ioNamePtr = name;
  ASSERT_EQ(PBXGetVolInfoSync(&block), noErr);
  // A Str255 keeps its length in byte 0 and its text from byte 1, with no terminator to rely on.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(name + 1), name[0]),
            MountTop(TmpfsFolder()).filename().string());
}

TEST_F(VolumesTest, UnknownReferenceNumbersGiveNoSuchVolume) {
  TempFolder dir;
  const FSVolumeRefNum known = VolumeOf(dir.path());
  for (FSVolumeRefNum vRefNum : {SInt16(0), SInt16(-1), SInt16(-99), SInt16(known - 1),
                                 SInt16(-32768), SInt16(1), SInt16(32767)}) {
    SCOPED_TRACE(vRefNum);
    XVolumeParam block = QueryFor(vRefNum);
    // The 7 is a marker: it must still be there after the refused call.
    block.ioVTotalBytes = 7;
    EXPECT_EQ(PBXGetVolInfoSync(&block), nsvErr);
    EXPECT_EQ(+block.ioResult, nsvErr);
    EXPECT_EQ(+block.ioVTotalBytes, 7u);
  }
  XVolumeParam byIndex = QueryFor(known);
  // The reference number is valid here, so the refusal can only come from the non-zero index.
  byIndex.ioVolIndex = 1;
  EXPECT_EQ(PBXGetVolInfoSync(&byIndex), paramErr);
  EXPECT_EQ(PBXGetVolInfoSync(nullptr), paramErr);
}

TEST_F(VolumesTest, AStandInAnswerReplacesStatvfs) {
  TempFolder dir;
  const FSVolumeRefNum known = VolumeOf(dir.path());
  struct Case {
    OSErr result;
    UInt64 total;
    UInt64 free;
  };
  // The second case has more free than total bytes and must come back unclamped. In the ioErr case
  // the total stays at QueryFor's 0 and does not become 5.
  for (const Case &c : {Case{noErr, 500107862016ull, 0}, Case{noErr, 1023, 1000000000ull},
                        Case{ioErr, 5, 5}}) {
    SCOPED_TRACE(c.total);
    ZKTPlatformSetVolumeInfoStandIn(true, c.result, c.total, c.free);
    XVolumeParam block = QueryFor(known);
    EXPECT_EQ(PBXGetVolInfoSync(&block), c.result);
    if (c.result == noErr) {
      EXPECT_EQ(+block.ioVTotalBytes, c.total);
      EXPECT_EQ(+block.ioVFreeBytes, c.free);
    } else {
      EXPECT_EQ(+block.ioVTotalBytes, 0u);
    }
    // A planted answer, even a successful one, does not make an unknown reference number valid.
    XVolumeParam unknown = QueryFor(-7);
    EXPECT_EQ(PBXGetVolInfoSync(&unknown), nsvErr);
  }
  ZKTPlatformSetVolumeInfoStandIn(false, noErr, 0, 0);
  XVolumeParam block = QueryFor(known);
  ASSERT_EQ(PBXGetVolInfoSync(&block), noErr);
  struct statvfs info;
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  EXPECT_EQ(+block.ioVTotalBytes, static_cast<UInt64>(info.f_blocks) * info.f_frsize);
}

}  // namespace
