// Folder Manager: locating the well-known folders. The stand-in knows the Frameworks
// folder, which holds the stand-in frameworks the project builds.
#ifndef ZKT_PLATFORM_FOLDERS_H
#define ZKT_PLATFORM_FOLDERS_H

#include "platform/files.h"

ZKT_EXTERN_C_BEGIN

enum {
  kOnSystemDisk = -32768,
  kOnAppropriateDisk = -32767,
  kSystemDomain = -32766,
  kLocalDomain = -32765,
  kUserDomain = -32763
};

enum {
  kFrameworksFolderType = 0x6672616D  // 'fram'
};

// Only kFrameworksFolderType in kOnAppropriateDisk is known; anything else gives
// fnfErr. With createFolder a missing Frameworks folder is created (with its parents),
// otherwise its absence gives fnfErr.
ZKT_EXPORT OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder,
                              FSRef *foundRef);

ZKT_EXTERN_C_END

#endif
