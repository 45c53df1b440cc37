// CFURL for file locations: an absolute POSIX path plus whether it names a folder.
// Bridges between FSRefs, path strings and bundles.
#ifndef ZKT_PLATFORM_CF_URL_H
#define ZKT_PLATFORM_CF_URL_H

#include "platform/cf_base.h"
#include "platform/cf_error.h"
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

// NULL when fsRef was not issued by the file catalog or its item is gone. The path is
// spelled as on disk.
ZKT_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef);

// POSIX paths only (other styles give NULL). A relative path is taken relative to the
// current directory at the time of the call; the path is not required to exist.
ZKT_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                  CFURLPathStyle pathStyle, Boolean isDirectory);

// The component is appended as given, except that a component naming an existing
// entry of the folder under another Unicode normalization form (macOS file systems
// match names in form D, Linux ones byte for byte) takes the entry's spelling on disk;
// so the path of an existing item is its spelling on disk, and only the leaf of an
// item that does not exist yet keeps the caller's form. NULL for a component that is
// not valid Unicode.
ZKT_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                          CFStringRef pathComponent,
                                                          Boolean isDirectory);

// The path without a trailing slash (except for "/"). POSIX style only; NULL for other
// styles or for a path whose bytes are not UTF-8.
ZKT_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);

// False when the location does not exist.
ZKT_EXPORT Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef);

// The volume UUID resource property: the UUID of the file system that holds the
// location (for a location that does not exist, of its nearest existing folder), in
// the Mac's form: 36 characters, 8-4-4-4-12 uppercase hexadecimal digits. Taken from
// the file system (FS_IOC_GETFSUUID) where it reports a non-zero one, else from the
// block device through libblkid where the process may read it.
//
// The key, as on the Mac, may be absent from the platform: test its address
// (&kCFURLVolumeUUIDStringKey != NULL) before use. It is reached through a pointer so
// that tests can take it away (see the platform's test controls).
ZKT_EXPORT extern const CFStringRef *ZKTCFURLVolumeUUIDStringKeyAddress;
#define kCFURLVolumeUUIDStringKey (*ZKTCFURLVolumeUUIDStringKeyAddress)

// Only kCFURLVolumeUUIDStringKey is known. True with a new string (the caller releases
// it) in *propertyValueTypeRefPtr when the property is available; false otherwise,
// with *propertyValueTypeRefPtr NULL and, when error is not NULL, a new CFError (POSIX
// domain: ENOENT when neither the location nor any folder above it exists, ENODATA
// when the volume reports no UUID, ENOTSUP for another key) that the caller releases.
// Weak, as the plug-in links it: test the function's address before use.
ZKT_EXPORT Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key,
                                                   void *propertyValueTypeRefPtr,
                                                   CFErrorRef *error) __attribute__((weak));


ZKT_EXTERN_C_END

#endif
