// CFError: an error domain and code, handed to callers that asked for the reason of a
// failure; the caller releases it.
#ifndef ZKT_PLATFORM_CF_ERROR_H
#define ZKT_PLATFORM_CF_ERROR_H

#include "platform/cf_base.h"
#include "platform/cf_string.h"

ZKT_EXTERN_C_BEGIN

typedef struct ZKTCFError *CFErrorRef;

// The domain of errno values.
ZKT_EXPORT extern const CFStringRef kCFErrorDomainPOSIX;

ZKT_EXPORT CFTypeID CFErrorGetTypeID(void);
ZKT_EXPORT CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFStringRef domain, CFIndex code,
                                    CFTypeRef userInfo);
// Not retained for the caller.
ZKT_EXPORT CFStringRef CFErrorGetDomain(CFErrorRef err);
ZKT_EXPORT CFIndex CFErrorGetCode(CFErrorRef err);

ZKT_EXTERN_C_END

#endif
