/*
 * Converts text between the encodings the host knows, going through UTF-16: ICU decodes the source
 * bytes into units and encodes those into the target. An encoding's position in one small table
 * also picks its converter, opened at first use and then kept for the thread. Text that cannot be
 * converted strictly gives no result instead of a damaged one.
 */
#include "host/services/encodings.h"

#include <array>
#include <cstddef>

#include "platform/icu_calls.h"
#include "platform/text_converters.h"

namespace zkthost {

namespace {

struct Encoding {
  uint32_t number;
  const char *name;
};

// The tags the host knows; the converter behind each (none behind kEncodingNone) is the
// platform's strict one.
constexpr std::array<Encoding, 8> kEncodings{{
    {kEncodingMacRoman, "MacRoman"},
    {kEncodingUTF16, "UTF-16"},
    {kEncodingISOLatin1, "ISOLatin1"},
    {kEncodingWindowsLatin1, "WindowsLatin1"},
    {kEncodingASCII, "ASCII"},
    {kEncodingUTF8, "UTF-8"},
    {kEncodingUTF32, "UTF-32"},
    {kEncodingNone, "none"},
}};

// The index serves both kEncodings and the converter cache; -1 means an unknown tag and must not
// reach either.
int indexOf(uint32_t encoding) {
  for (std::size_t i = 0; i < kEncodings.size(); ++i)
    if (kEncodings[i].number == encoding) return int(i);
  return -1;
}

// A UConverter is stateful and not safe to share between threads, so each thread keeps its own.
class ConverterCache {
 public:
  ConverterCache() = default;
  // The cache owns its converters; a copy would close them a second time.
  ConverterCache(const ConverterCache &) = delete;
  ConverterCache &operator=(const ConverterCache &) = delete;
  ~ConverterCache() {
    for (UConverter *c : converters_)
      if (c) zkt::icu::CloseConverter(c);
  }

  UConverter *get(int index) {
    UConverter *&c = converters_[std::size_t(index)];
    // A converter that fails to open stays null, so the next call tries again.
    if (!c) c = ZKTOpenStrictConverter(kEncodings[std::size_t(index)].number);
    return c;
  }

 private:
  std::array<UConverter *, kEncodings.size()> converters_{};
};

UConverter *converterFor(int index) {
  // Destroyed with its thread, which closes that thread's converters.
  thread_local ConverterCache cache;
  return cache.get(index);
}

std::optional<std::u16string> toUnicode(UConverter *c, std::string_view bytes) {
  // The converter is reused, and a conversion that failed may have left it in the middle of a
  // character.
  zkt::icu::ResetToUnicode(c);
  // Every encoding here needs at least one byte per UTF-16 unit; growth below covers the rest.
  std::u16string units(bytes.size() + 1, u'\0');
  const char *source = bytes.data();
  const char *sourceEnd = source + bytes.size();
  UChar *target = units.data();
  for (;;) {
    // Reset each round, because ICU functions do nothing when they are given a status that already
    // holds an error.
    UErrorCode status = U_ZERO_ERROR;
    // The `true` says that no more input follows, so a character cut off at the end is an error
    // and not something to wait for.
    zkt::icu::ToUnicode(c, &target, units.data() + units.size(), &source, sourceEnd, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // ICU has moved source and target along and goes on from there. Resizing can move the
      // buffer, so target is rebuilt from its offset.
      std::size_t used = std::size_t(target - units.data());
      units.resize(units.size() * 2);
      target = units.data() + used;
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(std::size_t(target - units.data()));
    return units;
  }
}

std::optional<std::string> fromUnicode(UConverter *c, std::u16string_view units) {
  zkt::icu::ResetFromUnicode(c);
  // Room for the longest form of every unit: 10 units of at most 3 bytes start with 31 bytes.
  std::string bytes(units.size() * std::size_t(zkt::icu::MaxCharSize(c)) + 1, '\0');
  const UChar *source = units.data();
  const UChar *sourceEnd = source + units.size();
  char *target = bytes.data();
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    zkt::icu::FromUnicode(c, &target, bytes.data() + bytes.size(), &source, sourceEnd, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      std::size_t used = std::size_t(target - bytes.data());
      bytes.resize(bytes.size() * 2);
      target = bytes.data() + used;
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    bytes.resize(std::size_t(target - bytes.data()));
    return bytes;
  }
}

}  // namespace

bool isConvertibleEncoding(uint32_t encoding) {
  int i = indexOf(encoding);
  return i >= 0 && ZKTTextConverterName(encoding) != nullptr;
}

const char *encodingName(uint32_t encoding) {
  int i = indexOf(encoding);
  return i >= 0 ? kEncodings[std::size_t(i)].name : nullptr;
}

std::optional<std::string> convertText(std::string_view bytes, uint32_t from, uint32_t to) {
  int fromIndex = indexOf(from);
  int toIndex = indexOf(to);
  // Both tags must be known, even when they are equal and nothing would be converted.
  if (fromIndex < 0 || toIndex < 0) return std::nullopt;
  // These bytes are passed on as they are, without a check that they are valid in either encoding.
  if (from == to || from == kEncodingNone || to == kEncodingNone) return std::string(bytes);
  if (bytes.empty()) return std::string();

  // The two tags differ by now, so these are two separate converters and neither disturbs the
  // other's state.
  UConverter *source = converterFor(fromIndex);
  UConverter *target = converterFor(toIndex);
  if (!source || !target) return std::nullopt;
  std::optional<std::u16string> units = toUnicode(source, bytes);
  if (!units) return std::nullopt;
  return fromUnicode(target, *units);
}

}  // namespace zkthost
