// Knobs of the platform's stand-ins that only tests turn: fixed answers, switches that steer a
// call down one of its routes, and counters. Nothing of the product includes this header.
#ifndef ZKT_PLATFORM_TEST_CONTROLS_H
#define ZKT_PLATFORM_TEST_CONTROLS_H

#include "platform/files.h"

ZKT_EXTERN_C_BEGIN

// The number of CF objects alive in the process, constants excluded. Tests assert it returns
// to zero so that every object they (or the code under test) create is released.
ZKT_EXPORT size_t ZKTPlatformLiveCFObjects(void);

// Every call of CFBundleLoadExecutable and of CFBundleGetFunctionPointerForName is counted,
// successful or not, so tests can check how often callers load and look up.
ZKT_EXPORT unsigned long ZKTPlatformBundleLoadCount(void);
ZKT_EXPORT unsigned long ZKTPlatformBundleLookupCount(void);
ZKT_EXPORT void ZKTPlatformResetBundleCounts(void);

// Without the key, &kCFURLVolumeUUIDStringKey is NULL.
ZKT_EXPORT void ZKTPlatformSetVolumeUUIDKeyPresent(Boolean present);
// Every call of CFURLCopyResourcePropertyForKey and every URL made is counted, so tests can
// show a caller asked nothing or made no URL.
ZKT_EXPORT unsigned long ZKTPlatformResourcePropertyQueryCount(void);
ZKT_EXPORT unsigned long ZKTPlatformURLCreateCount(void);
ZKT_EXPORT void ZKTPlatformResetURLCounts(void);

// The system configuration folder GetDblTime searches last; NULL restores /etc.
ZKT_EXPORT void ZKTPlatformSetSystemConfigFolder(const char *path);

// The largest block the Memory Manager provides: requests above it fail with memFullErr, so
// callers can test failed growth; 0 or negative removes the limit.
ZKT_EXPORT void ZKTPlatformSetMemoryLimit(Size maxBlockBytes);
// The number of handles not yet disposed of.
ZKT_EXPORT size_t ZKTPlatformLiveHandles(void);

// FSRefs are resolved through the kernel's file handles where the process may open them;
// switched off, every record takes the path check, as where the capability is missing.
ZKT_EXPORT void ZKTPlatformSetFileHandlesEnabled(Boolean enabled);
// Whether records are resolved through file handles now (switched on, and permitted).
ZKT_EXPORT Boolean ZKTPlatformFileHandlesUsable(void);

// The fork test reads other processes' writable shared mappings with the PROCMAP_QUERY ioctl
// where the kernel has it; switched off, it reads the text of /proc/PID/maps, as on older kernels.
ZKT_EXPORT void ZKTPlatformSetMappingQueriesEnabled(Boolean enabled);
// While active with a result other than noErr, FSpOpenDF and FSpOpenRF answer result for
// every regular file they would otherwise try to open (noErr opens as usual).
ZKT_EXPORT void ZKTPlatformSetForkOpenStandIn(Boolean active, OSErr result);
// The number of paths the File Manager holds open.
ZKT_EXPORT size_t ZKTPlatformOpenForkCount(void);

// While active, PBXGetVolInfoSync answers every known volume with result and, when result is
// noErr, these byte counts instead of asking statvfs. Unknown reference numbers still give
// nsvErr.
ZKT_EXPORT void ZKTPlatformSetVolumeInfoStandIn(Boolean active, OSErr result, UInt64 totalBytes,
                                                UInt64 freeBytes);

// The folder FSFindFolder reports for kFrameworksFolderType. NULL restores the default: the
// "Frameworks" folder beside the platform library, and no folder when there is none there.
ZKT_EXPORT void ZKTPlatformSetFrameworksFolder(const char *path);

ZKT_EXTERN_C_END

#endif
