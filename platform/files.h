// File Manager references. An FSRef names an existing file or folder through the
// process-wide file catalog of the platform library, which host and plug-in share.
#ifndef ZKT_PLATFORM_FILES_H
#define ZKT_PLATFORM_FILES_H

#include "platform/mac_errors.h"
#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

struct FSRef {
  UInt8 hidden[80];
};
typedef struct FSRef FSRef;
typedef FSRef *FSRefPtr;

#ifdef __cplusplus
static_assert(sizeof(FSRef) == 80, "FSRef is 80 opaque bytes");
#else
_Static_assert(sizeof(FSRef) == 80, "FSRef is 80 opaque bytes");
#endif

struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};
typedef struct HFSUniStr255 HFSUniStr255;

// path is a zero-terminated UTF-8 POSIX path, absolute or relative to the current
// directory; symbolic links are resolved, so every spelling of one item gives the same
// FSRef. isDirectory may be NULL. fnfErr when the item does not exist, paramErr on a
// NULL path or ref.
ZKT_EXPORT OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

// Writes the absolute path zero-terminated. paramErr when it (with its terminator) does
// not fit in maxPathSize bytes or an argument is NULL; nsvErr when ref did not come from
// the catalog.
ZKT_EXPORT OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

ZKT_EXTERN_C_END

#endif
