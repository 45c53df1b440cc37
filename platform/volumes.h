// Volume information: a volume is a mounted file system, told by the device the mount table gives it;
// its reference number is the one the file catalog gave it in this process (-100,
// -101, ... in the order the volumes were first met).
#ifndef ZKT_PLATFORM_VOLUMES_H
#define ZKT_PLATFORM_VOLUMES_H

#include "platform/files.h"

ZKT_EXTERN_C_BEGIN

// The extended volume parameter block, laid out as on the 68k-aligned Mac. Pointers
// take the machine's size.
#pragma pack(push, 2)
struct XVolumeParam {
  void *qLink;
  SInt16 qType;
  SInt16 ioTrap;
  Ptr ioCmdAddr;
  void *ioCompletion;
  volatile OSErr ioResult;
  StringPtr ioNamePtr;
  FSVolumeRefNum ioVRefNum;
  UInt32 ioXVersion;
  SInt16 ioVolIndex;
  UInt32 ioVCrDate;
  UInt32 ioVLsMod;
  SInt16 ioVAtrb;
  UInt16 ioVNmFls;
  UInt16 ioVBitMap;
  UInt16 ioVAllocPtr;
  UInt16 ioVNmAlBlks;
  UInt32 ioVAlBlkSiz;
  UInt32 ioVClpSiz;
  UInt16 ioAlBlSt;
  UInt32 ioVNxtCNID;
  UInt16 ioVFrBlk;
  UInt16 ioVSigWord;
  SInt16 ioVDrvInfo;
  SInt16 ioVDRefNum;
  SInt16 ioVFSID;
  UInt32 ioVBkUp;
  SInt16 ioVSeqNum;
  UInt32 ioVWrCnt;
  UInt32 ioVFilCnt;
  UInt32 ioVDirCnt;
  SInt32 ioVFndrInfo[8];
  UInt64 ioVTotalBytes;
  UInt64 ioVFreeBytes;
};
#pragma pack(pop)
typedef struct XVolumeParam XVolumeParam;
typedef XVolumeParam *XVolumeParamPtr;

// Answers for the volume ioVRefNum names (ioVolIndex must be 0; other values give
// paramErr) from statvfs of its root: ioVTotalBytes = f_blocks * f_frsize and
// ioVFreeBytes = f_bavail * f_frsize (what an ordinary user may still write, what df
// shows as available); ioVAlBlkSiz gets f_frsize where it fits. When ioNamePtr is not
// NULL it receives the volume's name as a Pascal string in Mac Roman (the leaf of its
// mount point, mangled where needed; empty for "/"). Other fields are left as they
// were. nsvErr for a reference number the catalog never gave out, ioErr when statvfs
// fails. The result is also stored in ioResult.
ZKT_EXPORT OSErr PBXGetVolInfoSync(XVolumeParamPtr paramBlock);

ZKT_EXTERN_C_END

#endif
