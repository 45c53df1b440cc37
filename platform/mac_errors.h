// Result codes returned by the platform's toolbox stand-ins (the subset they produce).
#ifndef ZKT_PLATFORM_MAC_ERRORS_H
#define ZKT_PLATFORM_MAC_ERRORS_H

enum {
  noErr = 0,
  nsvErr = -35,       // no such volume: an FSRef the file catalog never issued
  ioErr = -36,
  bdNamErr = -37,     // bad name, e.g. a path component longer than the file system allows
  fnfErr = -43,       // file or folder not found
  paramErr = -50,
  permErr = -54,      // permission denied
  memFullErr = -108,  // not enough memory, or a locked block cannot grow in place
  nilHandleErr = -109,
  memWZErr = -111,
  dirNFErr = -120
};

#endif
