// CoreFoundation's object model: reference-counted objects sharing one header (type id
// and retain count), so strings, URLs and bundles are retained and released alike.
//
// As with the real framework, passing NULL (or an object of the wrong type) where an
// object is required is a programming error; the stand-in ends the process with a
// message naming the function instead of crashing at some later point.
#ifndef ZKT_PLATFORM_CF_BASE_H
#define ZKT_PLATFORM_CF_BASE_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef const void *CFTypeRef;

// Allocators are accepted for signature compatibility; every object comes from the
// C++ heap regardless.
typedef const struct ZKTCFAllocator *CFAllocatorRef;
ZKT_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range;
  range.location = location;
  range.length = length;
  return range;
}

// Constant objects (CFSTR literals) ignore retain and release and report this count.
#define ZKT_CF_CONSTANT_RETAIN_COUNT ((CFIndex)0x7fffffffffffffffL)

ZKT_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
ZKT_EXPORT void CFRelease(CFTypeRef cf);
ZKT_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
ZKT_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);


ZKT_EXTERN_C_END

#endif
