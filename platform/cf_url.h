// CFURL for file locations: an absolute POSIX path plus whether it names a folder.
// Bridges between FSRefs, path strings and bundles.
#ifndef ZKT_PLATFORM_CF_URL_H
#define ZKT_PLATFORM_CF_URL_H

#include "platform/cf_base.h"
#include "platform/cf_string.h"
#include "platform/files.h"

ZKT_EXTERN_C_BEGIN

typedef const struct ZKTCFURL *CFURLRef;

typedef CFIndex CFURLPathStyle;
enum {
  kCFURLPOSIXPathStyle = 0,
  kCFURLHFSPathStyle = 1,
  kCFURLWindowsPathStyle = 2
};

ZKT_EXPORT CFTypeID CFURLGetTypeID(void);

// NULL when fsRef was not issued by the file catalog.
ZKT_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef);

// POSIX paths only (other styles give NULL). A relative path is taken relative to the
// current directory at the time of the call; the path is not required to exist.
ZKT_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                  CFURLPathStyle pathStyle, Boolean isDirectory);

ZKT_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                          CFStringRef pathComponent,
                                                          Boolean isDirectory);

// The path without a trailing slash (except for "/"). POSIX style only; NULL for other
// styles or for a path whose bytes are not UTF-8.
ZKT_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);

// False when the location does not exist.
ZKT_EXPORT Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef);

ZKT_EXTERN_C_END

#endif
