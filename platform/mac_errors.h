// Result codes returned by the platform's toolbox stand-ins (the subset they produce).
#ifndef ZKT_PLATFORM_MAC_ERRORS_H
#define ZKT_PLATFORM_MAC_ERRORS_H

enum {
  noErr = 0,
  nsvErr = -35,       // no such volume: also a record the file catalog never issued
  ioErr = -36,
  bdNamErr = -37,     // bad name, e.g. a path component longer than the file system allows
  tmfoErr = -42,      // too many files open
  fnfErr = -43,       // file or folder not found
  fBsyErr = -47,      // file busy
  opWrErr = -49,      // the fork is already open with write permission
  paramErr = -50,
  rfNumErr = -51,     // no open path has this reference number
  permErr = -54,      // permission denied, or the open conflicts with another path's deny modes
  memFullErr = -108,  // not enough memory, or a locked block cannot grow in place
  nilHandleErr = -109,
  memWZErr = -111,
  dirNFErr = -120,
  afpAccessDenied = -5000
};

#endif
