#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/file_catalog.h"
#include "platform/test_controls.h"

namespace {

struct StandIn {
  std::mutex mutex;
  bool active = false;
  OSErr result = noErr;
  UInt64 totalBytes = 0;
  UInt64 freeBytes = 0;
};

StandIn &TheStandIn() {
  static StandIn *const standIn = new StandIn;
  return *standIn;
}

OSErr Answer(XVolumeParamPtr block, OSErr result) {
  block->ioResult = result;
  return result;
}

}  // namespace

void ZKTPlatformSetVolumeInfoStandIn(Boolean active, OSErr result, UInt64 totalBytes,
                                     UInt64 freeBytes) {
  StandIn &standIn = TheStandIn();
  std::lock_guard<std::mutex> lock(standIn.mutex);
  standIn.active = active != 0;
  standIn.result = result;
  standIn.totalBytes = totalBytes;
  standIn.freeBytes = freeBytes;
}

OSErr PBXGetVolInfoSync(XVolumeParamPtr paramBlock) {
  if (paramBlock == nullptr) return paramErr;
  if (paramBlock->ioVolIndex != 0) return Answer(paramBlock, paramErr);
  // An item of the volume that this thread has only just seen answers for it: statvfs of it (of
  // the folder holding it, for a link, which statvfs would follow) asks the file system it lies
  // on, and the root needs no look of its own.
  zkt::catalog::Item seen;
  const bool recent = zkt::catalog::RecentLookOnVolume(paramBlock->ioVRefNum, &seen);
  zkt::catalog::Item root;
  OSStatus found = recent ? noErr : zkt::catalog::FindNode(paramBlock->ioVRefNum, fsRtDirID, &root);
  if (found == nsvErr) return Answer(paramBlock, nsvErr);
  {
    StandIn &standIn = TheStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    if (standIn.active) {
      if (standIn.result == noErr) {
        paramBlock->ioVTotalBytes = standIn.totalBytes;
        paramBlock->ioVFreeBytes = standIn.freeBytes;
      }
      return Answer(paramBlock, standIn.result);
    }
  }
  struct statvfs info;
  const bool answered =
      recent && statvfs((seen.isLink ? zkt::catalog::Parent(seen.path) : seen.path).c_str(), &info) == 0;
  // The root is looked at after all when the item just seen cannot answer, or for its name.
  if (recent && (!answered || paramBlock->ioNamePtr != nullptr))
    found = zkt::catalog::FindNode(paramBlock->ioVRefNum, fsRtDirID, &root);
  if (!answered) {
    // A root that is gone (unmounted, or its mount point moved) has no figures to give.
    if (found != noErr) return Answer(paramBlock, nsvErr);
    if (statvfs(root.path.c_str(), &info) != 0) return Answer(paramBlock, ioErr);
  }
  paramBlock->ioVTotalBytes = static_cast<UInt64>(info.f_blocks) * info.f_frsize;
  paramBlock->ioVFreeBytes = static_cast<UInt64>(info.f_bavail) * info.f_frsize;
  if (info.f_frsize <= 0xFFFFFFFFu) paramBlock->ioVAlBlkSiz = static_cast<UInt32>(info.f_frsize);
  if (paramBlock->ioNamePtr != nullptr &&
      (found != noErr || !zkt::catalog::SpecName(root, paramBlock->ioNamePtr)))
    paramBlock->ioNamePtr[0] = 0;
  return Answer(paramBlock, noErr);
}
