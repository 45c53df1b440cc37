// CFString: immutable Unicode text held as UTF-16 code units, with conversions to and
// from the byte encodings the plug-in exchanges with the host and the file system.
#ifndef ZKT_PLATFORM_CF_STRING_H
#define ZKT_PLATFORM_CF_STRING_H

#include "platform/cf_base.h"

ZKT_EXTERN_C_BEGIN

typedef const struct ZKTCFString *CFStringRef;
typedef struct ZKTCFString *CFMutableStringRef;
typedef UInt32 CFStringEncoding;

enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUnicode = 0x0100,  // UTF-16 in machine byte order
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100
};

ZKT_EXPORT CFTypeID CFStringGetTypeID(void);

// numChars < 0, or chars NULL with numChars > 0, gives NULL.
ZKT_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars,
                                                    CFIndex numChars);

// Decodes a zero-terminated byte string; NULL when cStr is NULL, the encoding is not
// supported, or a byte sequence is not valid in the encoding.
ZKT_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                                 CFStringEncoding encoding);

// Decodes numBytes bytes, which may include zero bytes. With isExternalRepresentation a
// leading byte-order mark is honoured and dropped: for UTF-8 it is skipped; for
// kCFStringEncodingUnicode it selects the byte order, and without one the bytes are
// read as big-endian. Without isExternalRepresentation, kCFStringEncodingUnicode is
// machine order and a mark is kept as U+FEFF. NULL on bytes that do not convert (an
// odd count for UTF-16 included).
ZKT_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes,
                                               CFIndex numBytes, CFStringEncoding encoding,
                                               Boolean isExternalRepresentation);

// Length in UTF-16 code units: a character outside the BMP counts twice.
ZKT_EXPORT CFIndex CFStringGetLength(CFStringRef theString);

// Copies the units of range; a range outside the string ends the process, as the real
// framework raises on it.
ZKT_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer);

// Writes the whole text in a byte encoding (UTF-8, Mac Roman, ASCII, ISO or Windows
// Latin-1) followed by one zero byte. False, with an empty string left in a buffer of at
// least one byte, when the text plus terminator does not fit in bufferSize or a
// character has no equivalent in the encoding. U+0000 is written as a zero byte, so
// strlen sees only the text before it.
ZKT_EXPORT Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                                      CFStringEncoding encoding);

// A mutable string with theString's text; maxLength 0 means no limit, otherwise a
// text longer than maxLength units gives NULL.
ZKT_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                        CFStringRef theString);

typedef CFIndex CFStringNormalizationForm;
enum {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3
};

// Rewrites the text in the normalization form (ICU's normalizer). The string must be
// mutable: an immutable one ends the process, as the real framework raises on it. Text
// holding an unpaired surrogate is left as it is.
ZKT_EXPORT void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm);

// The constant string behind CFSTR: interned by content, never freed, unaffected by
// CFRetain/CFRelease and not counted by ZKTPlatformLiveCFObjects. The literal is read
// as UTF-8, or as Mac Roman when it is not valid UTF-8.
ZKT_EXPORT CFStringRef ZKTCFStringMakeConstantString(const char *cStr);

// The empty "" pastes make CFSTR accept string literals only.
#define CFSTR(cStr) ZKTCFStringMakeConstantString("" cStr "")

ZKT_EXTERN_C_END

#endif
