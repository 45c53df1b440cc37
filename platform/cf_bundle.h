// CFBundle for frameworks and plug-ins: a folder whose executable, a shared library
// named like the folder without its extension, is loaded with the dynamic linker.
//
// Loaded libraries stay loaded for the life of the process, even after the last
// reference to their bundle goes away, so function pointers taken from a bundle stay
// valid; a later bundle for the same folder finds its executable already loaded.
#ifndef ZKT_PLATFORM_CF_BUNDLE_H
#define ZKT_PLATFORM_CF_BUNDLE_H

#include "platform/cf_base.h"
#include "platform/cf_string.h"
#include "platform/cf_url.h"

ZKT_EXTERN_C_BEGIN

typedef struct ZKTCFBundle *CFBundleRef;

ZKT_EXPORT CFTypeID CFBundleGetTypeID(void);

// NULL when bundleURL does not name an existing folder.
ZKT_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

// True when the executable is loaded, now or earlier; false when it is missing or the
// dynamic linker rejects it.
ZKT_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle);
ZKT_EXPORT Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);

// The address of an exported function; NULL when the executable is not loaded (this
// stand-in does not load on demand) or does not export the name.
ZKT_EXPORT void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);


ZKT_EXTERN_C_END

#endif
