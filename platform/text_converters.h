// The ICU converters behind the text encodings, shared by the platform's strings and the host's
// string conversions so that both name each encoding's converter once and refuse the same
// input: one converter name per CFStringEncoding number, and one strict setup.
#ifndef ZKT_PLATFORM_TEXT_CONVERTERS_H
#define ZKT_PLATFORM_TEXT_CONVERTERS_H

#include "platform/mac_types.h"

#ifdef __cplusplus
struct UConverter;
#endif

ZKT_EXTERN_C_BEGIN

// ICU's converter for the encoding (Mac Roman, Windows and ISO Latin 1, ASCII, UTF-8, UTF-16 and
// UTF-32 in machine byte order without a byte-order mark), or NULL for any other number.
ZKT_EXPORT const char *ZKTTextConverterName(UInt32 encoding);

// A new converter for the encoding, or NULL. It converts exactly or not at all: it stops at the
// first malformed byte sequence and at the first character the encoding cannot hold, default-
// ignorable ones (U+200B, U+FEFF, U+00AD) included, and uses no fallback mapping. The caller
// closes it with zkt::icu::CloseConverter (platform/icu_calls.h).
ZKT_EXPORT struct UConverter *ZKTOpenStrictConverter(UInt32 encoding);

ZKT_EXTERN_C_END

#endif
