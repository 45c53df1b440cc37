// Scalar types of the Macintosh toolbox, shared by every platform header, plus the
// macros that give the platform's C interface its linkage and visibility.
#ifndef ZKT_PLATFORM_MAC_TYPES_H
#define ZKT_PLATFORM_MAC_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZKT_EXTERN_C_BEGIN extern "C" {
#define ZKT_EXTERN_C_END }
#else
#define ZKT_EXTERN_C_BEGIN
#define ZKT_EXTERN_C_END
#endif

// The platform library is built with hidden visibility; only what is marked here is
// reachable from the plug-in, the host and the tests.
#define ZKT_EXPORT __attribute__((visibility("default")))

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

typedef SInt16 OSErr;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;

typedef UInt16 UniChar;
typedef unsigned long UniCharCount;

typedef long Size;
typedef char *Ptr;
typedef Ptr *Handle;

// Pascal strings: a count byte followed by up to 255 bytes of text.
typedef unsigned char Str255[256];
typedef unsigned char Str63[64];
typedef unsigned char Str31[32];
typedef unsigned char *StringPtr;
typedef const unsigned char *ConstStringPtr;
typedef const unsigned char *ConstStr255Param;

#endif
