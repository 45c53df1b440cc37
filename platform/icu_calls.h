// The few ICU functions the platform's strings and the host's conversions call, reached through
// the system's ICU library opened on first use: a process that converts no text never maps ICU
// (nor its 30 MB of data). Each one behaves as ICU's own of the same name, except that without
// the library every conversion fails as an unknown converter would.
#ifndef ZKT_PLATFORM_ICU_CALLS_H
#define ZKT_PLATFORM_ICU_CALLS_H

#include <unicode/ucnv.h>
#include <unicode/unorm2.h>

#include <string>
#include <string_view>

#include "platform/mac_types.h"

namespace zkt::icu {

// ucnv_open; without the library, nullptr with U_FILE_ACCESS_ERROR.
ZKT_EXPORT UConverter *OpenConverter(const char *name, UErrorCode *status);
ZKT_EXPORT void CloseConverter(UConverter *converter);
// ucnv_setToUCallBack with ICU's own stop callback: conversion to Unicode stops at the first
// malformed or unmappable byte sequence.
ZKT_EXPORT void StopToUnicodeOnError(UConverter *converter, UErrorCode *status);
ZKT_EXPORT void SetFromUnicodeCallback(UConverter *converter, UConverterFromUCallback callback,
                                       UErrorCode *status);
ZKT_EXPORT void SetFallback(UConverter *converter, UBool useFallback);
ZKT_EXPORT int8_t MinCharSize(const UConverter *converter);
ZKT_EXPORT int8_t MaxCharSize(const UConverter *converter);
ZKT_EXPORT void ResetToUnicode(UConverter *converter);
ZKT_EXPORT void ResetFromUnicode(UConverter *converter);
ZKT_EXPORT void ToUnicode(UConverter *converter, UChar **target, const UChar *targetLimit,
                          const char **source, const char *sourceLimit, UBool flush, UErrorCode *status);
ZKT_EXPORT void FromUnicode(UConverter *converter, char **target, const char *targetLimit,
                            const UChar **source, const UChar *sourceLimit, UBool flush,
                            UErrorCode *status);
ZKT_EXPORT int32_t ToUChars(UConverter *converter, UChar *dest, int32_t destCapacity, const char *src,
                            int32_t srcLength, UErrorCode *status);
ZKT_EXPORT int32_t FromUChars(UConverter *converter, char *dest, int32_t destCapacity, const UChar *src,
                              int32_t srcLength, UErrorCode *status);

enum class NormalForm { kC, kD, kKC, kKD };
// The text in the normal form (ICU's normalizers, by unorm2_normalize), or false when ICU fails
// or is missing.
ZKT_EXPORT bool Normalized(NormalForm form, std::u16string_view units, std::u16string *out);

}  // namespace zkt::icu

#endif
