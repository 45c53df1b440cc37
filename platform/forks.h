// Opening the forks of a file with the classic permission byte (access plus deny modes). Linux
// knows no deny modes, so the File Manager keeps its own table of open paths, which enforces
// them within the process, and, where the permission denies writing, looks for writers in other
// processes the way fuser and lsof do: in /proc, by the file's device and inode, never by
// opening the file nor with a lease on it. A path holds an O_PATH descriptor, which opens
// nothing: no lease is broken, no watcher told, no overlay copied up, no program kept from
// running. Linux files have no resource fork: FSpOpenRF opens an empty fork that exists only
// in that table.
#ifndef ZKT_PLATFORM_FORKS_H
#define ZKT_PLATFORM_FORKS_H

#include "platform/files.h"

ZKT_EXTERN_C_BEGIN

enum {
  fsCurPerm = 0x00,     // read and write where the file allows it, else read
  fsRdPerm = 0x01,
  fsWrPerm = 0x02,
  fsRdWrPerm = 0x03,
  fsRdWrShPerm = 0x04,  // read and write, shared with other writers
  fsRdDenyPerm = 0x10,  // no other path may read
  fsWrDenyPerm = 0x20   // no other path may write
};

// Opens the data fork of the existing file spec names. A path of this process that
// conflicts (the new access meets its deny modes, or its access meets the new deny
// modes, or two exclusive writers) refuses the open: opWrErr when that path may write,
// else permErr. With fsWrDenyPerm, or write access that is not shared, a descriptor
// open for writing anywhere on the machine (as far as can be seen) gives opWrErr.
// fnfErr for a missing file, a folder or anything else that is not a regular file (a
// pipe, a device, a socket); permErr when the file may not be opened with
// the access asked for, and when another process holds a read lease on the file (it
// reads it) and the open would write; opWrErr also for another process's write lease;
// fBsyErr, where the open would write, for a program that is running; tmfoErr when no
// reference number or descriptor is left. On noErr *refNum (positive) holds the path until
// FSClose.
ZKT_EXPORT OSErr FSpOpenDF(const FSSpec *spec, SInt8 permission, SInt16 *refNum);

// Opens the file's (always empty) resource fork; only the paths of this process are
// seen. Errors as FSpOpenDF, less the look at other processes.
ZKT_EXPORT OSErr FSpOpenRF(const FSSpec *spec, SInt8 permission, SInt16 *refNum);

// Closes the path; rfNumErr when no path has refNum.
ZKT_EXPORT OSErr FSClose(SInt16 refNum);

ZKT_EXTERN_C_END

#endif
