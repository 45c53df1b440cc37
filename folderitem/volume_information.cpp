/*
 * Answers script questions about the volume an item lies on and about whether its forks are in
 * use. The size and free-space methods share one volume query, and the two fork tests share one
 * trial open; both routes first turn the item into an FSSpec. The UUID goes by way of a file URL
 * instead.
 */
#include "folderitem/volume_information.h"

#include "folderitem/paths_and_names.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "platform/forks.h"
#include "platform/volumes.h"
#include "text/string_building.h"

namespace {

enum class VolumeField { Total, Free };
enum class Unit { Bytes, KB };

// A nil item raises and gives 0, while a failed lookup gives -1 without an exception, so callers
// can tell a failure from a full volume.
int64_t VolumeInfo(REALfolderItem item, VolumeField field, Unit unit) {
  if (item == nullptr) {
    RaiseException("NilObjectException", "folderitem is nil", kREALEncodingASCII);
    return 0;
  }
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, item)) return -1;
  XVolumeParam pb;
  ClearMemory(&pb, sizeof pb);
  pb.ioVRefNum = spec.vRefNum;
  pb.ioXVersion = 0;
  pb.ioNamePtr = nullptr;
  // Index 0 makes the call pick the volume by ioVRefNum rather than by its place in the list of
  // mounted volumes.
  pb.ioVolIndex = 0;
  if (PBXGetVolInfoSync(&pb) != noErr) return -1;
  int64_t v = int64_t(field == VolumeField::Total ? pb.ioVTotalBytes : pb.ioVFreeBytes);
  // Rounds down: 1536 bytes give 1 and 1023 give 0.
  if (unit == Unit::KB && v > 0) return v >> 10;
  return v;
}

using ForkOpener = OSErr (*)(const FSSpec *, SInt8, SInt16 *);

// Read and write, denying other paths both: refused exactly when another path holds the fork.
constexpr SInt8 kExclusivePermission = fsRdWrPerm | fsRdDenyPerm | fsWrDenyPerm;

// Finds out by trying: if the exclusive open succeeds nobody else holds the fork, and it is closed
// at once so that the test itself does not keep it busy. Errors other than the three below, such
// as a missing file, count as not open.
bool ForkOpenElsewhere(REALfolderItem item, ForkOpener open) {
  FSSpec spec;
  if (!REALFSSpecFromFolderItem(&spec, item)) return false;
  SInt16 refNum = 0;
  OSErr err = open(&spec, kExclusivePermission, &refNum);
  if (err == noErr) {
    FSClose(refNum);
    return false;
  }
  return err == fBsyErr || err == opWrErr || err == afpAccessDenied;
}

}  // namespace

REALstring getVolumeUUIDZKT(REALfolderItem item) {
  // Weakly linked symbols have a null address on systems that lack them, so both are tested before
  // use.
  if (&kCFURLVolumeUUIDStringKey == nullptr || CFURLCopyResourcePropertyForKey == nullptr) return nullptr;
  CFURLRef url = MakeCFURLfromFolderItem(item);
  if (url == nullptr) return nullptr;
  CFStringRef uuid = nullptr;
  CFErrorRef error = nullptr;
  REALstring result = nullptr;
  // The call can succeed with no value for a volume that has no UUID, hence the second test; the
  // result is then nil.
  if (CFURLCopyResourcePropertyForKey(url, kCFURLVolumeUUIDStringKey, &uuid, &error) && uuid != nullptr)
    result = CFString2RBString(uuid);
  if (uuid != nullptr) CFRelease(uuid);
  if (error != nullptr) CFRelease(error);
  CFRelease(url);
  return result;
}

int64_t GetVolumeSizeKB(REALfolderItem item) { return VolumeInfo(item, VolumeField::Total, Unit::KB); }
int64_t GetVolumeSize(REALfolderItem item) { return VolumeInfo(item, VolumeField::Total, Unit::Bytes); }
int64_t GetVolumeFreeKB(REALfolderItem item) { return VolumeInfo(item, VolumeField::Free, Unit::KB); }
int64_t GetVolumeFree(REALfolderItem item) { return VolumeInfo(item, VolumeField::Free, Unit::Bytes); }

bool FileDataForkOpenReadWrite(REALfolderItem item) {
  if (item == nullptr) {
    RaiseException("NilObjectException", "folderitem is nil", kREALEncodingASCII);
    return false;
  }
  return ForkOpenElsewhere(item, FSpOpenDF);
}

// No nil test of its own: the host's conversion answers false for a nil item.
bool FileResourceForkOpenReadWrite(REALfolderItem item) { return ForkOpenElsewhere(item, FSpOpenRF); }
