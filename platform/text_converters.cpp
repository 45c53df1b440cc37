#include "platform/text_converters.h"

#include <unicode/ucnv_err.h>

#include "platform/icu_calls.h"

namespace {

struct ConverterName {
  UInt32 encoding;
  const char *name;
};

// ICU's plain "UTF-16" and "UTF-32" read unmarked input as big-endian and write a byte-order
// mark; the platform-endian aliases resolve to the LE or BE converters, which do neither.
constexpr ConverterName kConverterNames[] = {
    {0x00000000, "macintosh"},     // Mac OS Roman with the euro sign at DB
    {0x00000500, "windows-1252"},  // Windows Latin 1
    {0x00000201, "ISO-8859-1"},
    {0x00000600, "US-ASCII"},
    {0x08000100, "UTF-8"},
    {0x00000100, "UTF16_PlatformEndian"},
    {0x0C000100, "UTF32_PlatformEndian"},
};

// ICU's own stop callback makes an exception: an unmappable default-ignorable character is
// dropped without a word. Dropping text is still changing it, so this one stops on every
// unmappable character. ICU has already set the error; leaving it is what stops the conversion.
void StopOnEveryUnmappable(const void *, UConverterFromUnicodeArgs *, const UChar *, int32_t, UChar32,
                           UConverterCallbackReason, UErrorCode *) {}

}  // namespace

const char *ZKTTextConverterName(UInt32 encoding) {
  for (const ConverterName &entry : kConverterNames)
    if (entry.encoding == encoding) return entry.name;
  return nullptr;
}

UConverter *ZKTOpenStrictConverter(UInt32 encoding) {
  const char *name = ZKTTextConverterName(encoding);
  if (name == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UConverter *converter = zkt::icu::OpenConverter(name, &status);
  if (U_FAILURE(status)) return nullptr;
  zkt::icu::StopToUnicodeOnError(converter, &status);
  zkt::icu::SetFromUnicodeCallback(converter, StopOnEveryUnmappable, &status);
  zkt::icu::SetFallback(converter, false);
  if (U_FAILURE(status)) {
    zkt::icu::CloseConverter(converter);
    return nullptr;
  }
  return converter;
}
