// ICU's functions looked up in the system's library the first time each is called.
#include "platform/icu_calls.h"

#include <unicode/ucnv_err.h>
#include <unicode/uvernum.h>

#include "platform/loaded_library.h"

namespace zkt::icu {
namespace {

// The library the headers were compiled from: its soname carries the major version, and so do
// the names it exports (which the headers' renaming supplies).
LoadedLibrary gCommon("libicuuc.so." ZKT_EXPORTED_NAME(U_ICU_VERSION_MAJOR_NUM));

#define ZKT_ICU(name) ZKT_LOADED_FUNCTION(gCommon, name)

void Missing(UErrorCode *status) {
  if (U_SUCCESS(*status)) *status = U_FILE_ACCESS_ERROR;
}

}  // namespace

UConverter *OpenConverter(const char *name, UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_open)) return function(name, status);
  Missing(status);
  return nullptr;
}

void CloseConverter(UConverter *converter) {
  if (auto function = ZKT_ICU(ucnv_close)) function(converter);
}

void StopToUnicodeOnError(UConverter *converter, UErrorCode *status) {
  auto set = ZKT_ICU(ucnv_setToUCallBack);
  auto stop = ZKT_ICU(UCNV_TO_U_CALLBACK_STOP);
  if (set == nullptr || stop == nullptr) {
    Missing(status);
    return;
  }
  set(converter, stop, nullptr, nullptr, nullptr, status);
}

void SetFromUnicodeCallback(UConverter *converter, UConverterFromUCallback callback,
                            UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_setFromUCallBack))
    function(converter, callback, nullptr, nullptr, nullptr, status);
  else
    Missing(status);
}

void SetFallback(UConverter *converter, UBool useFallback) {
  if (auto function = ZKT_ICU(ucnv_setFallback)) function(converter, useFallback);
}

int8_t MinCharSize(const UConverter *converter) {
  auto function = ZKT_ICU(ucnv_getMinCharSize);
  return function != nullptr ? function(converter) : 0;
}

int8_t MaxCharSize(const UConverter *converter) {
  auto function = ZKT_ICU(ucnv_getMaxCharSize);
  return function != nullptr ? function(converter) : 0;
}

void ResetToUnicode(UConverter *converter) {
  if (auto function = ZKT_ICU(ucnv_resetToUnicode)) function(converter);
}

void ResetFromUnicode(UConverter *converter) {
  if (auto function = ZKT_ICU(ucnv_resetFromUnicode)) function(converter);
}

void ToUnicode(UConverter *converter, UChar **target, const UChar *targetLimit, const char **source,
               const char *sourceLimit, UBool flush, UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_toUnicode))
    function(converter, target, targetLimit, source, sourceLimit, nullptr, flush, status);
  else
    Missing(status);
}

void FromUnicode(UConverter *converter, char **target, const char *targetLimit, const UChar **source,
                 const UChar *sourceLimit, UBool flush, UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_fromUnicode))
    function(converter, target, targetLimit, source, sourceLimit, nullptr, flush, status);
  else
    Missing(status);
}

int32_t ToUChars(UConverter *converter, UChar *dest, int32_t destCapacity, const char *src,
                 int32_t srcLength, UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_toUChars))
    return function(converter, dest, destCapacity, src, srcLength, status);
  Missing(status);
  return 0;
}

int32_t FromUChars(UConverter *converter, char *dest, int32_t destCapacity, const UChar *src,
                   int32_t srcLength, UErrorCode *status) {
  if (auto function = ZKT_ICU(ucnv_fromUChars))
    return function(converter, dest, destCapacity, src, srcLength, status);
  Missing(status);
  return 0;
}

bool Normalized(NormalForm form, std::u16string_view units, std::u16string *out) {
  decltype(&unorm2_getNFCInstance) instance = nullptr;
  switch (form) {
    case NormalForm::kC: instance = ZKT_ICU(unorm2_getNFCInstance); break;
    case NormalForm::kD: instance = ZKT_ICU(unorm2_getNFDInstance); break;
    case NormalForm::kKC: instance = ZKT_ICU(unorm2_getNFKCInstance); break;
    case NormalForm::kKD: instance = ZKT_ICU(unorm2_getNFKDInstance); break;
  }
  auto normalize = ZKT_ICU(unorm2_normalize);
  if (instance == nullptr || normalize == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *normalizer = instance(&status);
  if (U_FAILURE(status) || normalizer == nullptr) return false;
  // Most text keeps its length; what grows is measured by the first try and written by a second.
  std::u16string result(units.size() + 16, u'\0');
  const auto length = static_cast<int32_t>(units.size());
  int32_t written = normalize(normalizer, units.data(), length, result.data(),
                              static_cast<int32_t>(result.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    result.assign(static_cast<size_t>(written), u'\0');
    written = normalize(normalizer, units.data(), length, result.data(), written, &status);
  }
  if (U_FAILURE(status)) return false;
  result.resize(static_cast<size_t>(written));
  *out = std::move(result);
  return true;
}

}  // namespace zkt::icu
