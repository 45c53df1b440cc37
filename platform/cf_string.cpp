#include "platform/cf_string.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/cf_internal.h"
#include "platform/icu_calls.h"
#include "platform/text_converters.h"

namespace {

struct ConverterCloser {
  void operator()(UConverter *converter) const { zkt::icu::CloseConverter(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// In UTF-8 and ASCII, text of ASCII characters alone is its own UTF-16 unit for unit, as ICU's
// converters give it; so the names and constants every process makes need no ICU at all.
bool IsAsciiEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

bool DecodeAscii(const UInt8 *bytes, CFIndex count, std::u16string *out) {
  for (CFIndex i = 0; i < count; ++i)
    if (bytes[i] >= 0x80) return false;
  out->assign(bytes, bytes + count);
  return true;
}

// UTF-16 is read here directly; the byte encodings go through the shared strict converters.
bool DecodeWithIcu(CFStringEncoding encoding, const UInt8 *bytes, CFIndex count, std::u16string *out) {
  if (IsAsciiEncoding(encoding) && DecodeAscii(bytes, count, out)) return true;
  Converter converter(ZKTOpenStrictConverter(encoding));
  if (!converter) return false;
  if (count == 0) {
    out->clear();
    return true;
  }
  // These encodings never yield more UTF-16 units than they have bytes.
  std::u16string units(static_cast<size_t>(count) + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      zkt::icu::ToUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                         reinterpret_cast<const char *>(bytes), static_cast<int32_t>(count), &status);
  if (U_FAILURE(status)) return false;
  units.resize(static_cast<size_t>(length));
  *out = std::move(units);
  return true;
}

// Pairs bytes into units without looking at surrogates, so an unpaired one is kept in the string.
// The bytes 00 41 give U+0041 read as big-endian and U+4100 read as little-endian. An odd count
// fails before out is touched.
bool DecodeUTF16(const UInt8 *bytes, CFIndex count, bool bigEndian, std::u16string *out) {
  if (count % 2 != 0) return false;
  out->resize(static_cast<size_t>(count / 2));
  for (CFIndex i = 0; i < count / 2; ++i) {
    const UInt8 first = bytes[2 * i];
    const UInt8 second = bytes[2 * i + 1];
    (*out)[static_cast<size_t>(i)] =
        bigEndian ? static_cast<char16_t>((first << 8) | second)
                  : static_cast<char16_t>((second << 8) | first);
  }
  return true;
}

constexpr bool kMachineIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

bool Decode(const UInt8 *bytes, CFIndex count, CFStringEncoding encoding, bool external,
            std::u16string *out) {
  switch (encoding) {
    case kCFStringEncodingUnicode:
      if (external) {
        if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
          return DecodeUTF16(bytes + 2, count - 2, true, out);
        if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
          return DecodeUTF16(bytes + 2, count - 2, false, out);
        return DecodeUTF16(bytes, count, true, out);
      }
      return DecodeUTF16(bytes, count, kMachineIsBigEndian, out);
    // An encoding that names its byte order ignores external: a leading mark stays in the text as
    // U+FEFF.
    case kCFStringEncodingUTF16BE: return DecodeUTF16(bytes, count, true, out);
    case kCFStringEncodingUTF16LE: return DecodeUTF16(bytes, count, false, out);
    case kCFStringEncodingUTF8:
      // Input that is nothing but the three-byte mark leaves a count of zero and decodes to an
      // empty string.
      if (external && count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        count -= 3;
      }
      break;
    default: break;
  }
  return DecodeWithIcu(encoding, bytes, count, out);
}

// Into a byte encoding only: text in UTF-16 or UTF-32 is not written as bytes here.
bool Encode(const std::u16string &units, CFStringEncoding encoding, std::string *out) {
  if (IsAsciiEncoding(encoding)) {
    bool ascii = true;
    for (char16_t unit : units) ascii = ascii && unit < 0x80;
    if (ascii) {
      out->resize(units.size());
      for (size_t i = 0; i < units.size(); ++i) (*out)[i] = static_cast<char>(units[i]);
      return true;
    }
  }
  Converter converter(ZKTOpenStrictConverter(encoding));
  if (!converter || zkt::icu::MinCharSize(converter.get()) != 1) return false;
  if (units.empty()) {
    out->clear();
    return true;
  }
  std::string bytes(
      static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(units.size(), zkt::icu::MaxCharSize(converter.get()))),
      '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      zkt::icu::FromUChars(converter.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                           units.data(), static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return false;
  bytes.resize(static_cast<size_t>(length));
  *out = std::move(bytes);
  return true;
}

CFStringRef MakeString(std::u16string units) { return new ZKTCFString(std::move(units), false); }

}  // namespace

namespace zkt {

bool StringToUTF8(CFStringRef s, std::string *out) {
  return Encode(CheckedString(s, "StringToUTF8")->units, kCFStringEncodingUTF8, out);
}

CFStringRef CreateStringFromUTF8(const std::string &bytes) {
  std::u16string units;
  if (!Decode(reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()),
              kCFStringEncodingUTF8, false, &units))
    return nullptr;
  return MakeString(std::move(units));
}

bool TranscodeBytes(const std::string &in, CFStringEncoding from, CFStringEncoding to,
                    std::string *out) {
  std::u16string units;
  // UTF-16 is the meeting point of the two encodings. When decoding fails, encoding is not tried.
  // The input is read as internal, so a leading byte-order mark counts as text.
  return Decode(reinterpret_cast<const UInt8 *>(in.data()), static_cast<CFIndex>(in.size()), from,
                false, &units) &&
         Encode(units, to, out);
}

bool UTF8ToUnits(const std::string &utf8, std::u16string *units) {
  return Decode(reinterpret_cast<const UInt8 *>(utf8.data()), static_cast<CFIndex>(utf8.size()),
                kCFStringEncodingUTF8, false, units);
}

bool UnitsToUTF8(const std::u16string &units, std::string *utf8) {
  return Encode(units, kCFStringEncodingUTF8, utf8);
}

}  // namespace zkt

CFTypeID CFStringGetTypeID(void) { return zkt::kStringTypeID; }

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar *chars, CFIndex numChars) {
  if (numChars < 0 || (chars == nullptr && numChars > 0)) return nullptr;
  return MakeString(std::u16string(reinterpret_cast<const char16_t *>(chars),
                                   static_cast<size_t>(numChars)));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  std::u16string units;
  if (!Decode(bytes, numBytes, encoding, isExternalRepresentation != 0, &units)) return nullptr;
  return MakeString(std::move(units));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  // The length comes from strlen, so the text ends at its first zero byte; input that contains
  // zero bytes has to go to CFStringCreateWithBytes with its count.
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8 *>(cStr),
                                 static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

CFIndex CFStringGetLength(CFStringRef theString) {
  return static_cast<CFIndex>(zkt::CheckedString(theString, "CFStringGetLength")->units.size());
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar *buffer) {
  const ZKTCFString *s = zkt::CheckedString(theString, "CFStringGetCharacters");
  const auto length = static_cast<CFIndex>(s->units.size());
  // The last test subtracts instead of adding location and length, which could overflow. In a
  // string of 5 units {3, 2} passes, {3, 3} fails because 3 > 2, and the empty range {5, 0} at the
  // end is allowed.
  if (range.location < 0 || range.length < 0 || range.location > length ||
      range.length > length - range.location)
    zkt::Fatal("CFStringGetCharacters: range {%ld, %ld} is outside a string of length %ld",
               range.location, range.length, length);
  if (range.length == 0) return;
  std::memcpy(buffer, s->units.data() + range.location,
              static_cast<size_t>(range.length) * sizeof(UniChar));
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const ZKTCFString *s = zkt::CheckedString(theString, "CFStringGetCString");
  if (buffer == nullptr || bufferSize <= 0) return false;
  std::string bytes;
  // The comparison is >= because the terminator needs a byte of its own: 4 bytes of text need a
  // bufferSize of 5. Text that does not fit is dropped whole, not cut, so no partial character is
  // left behind.
  if (!Encode(s->units, encoding, &bytes) || static_cast<CFIndex>(bytes.size()) >= bufferSize) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  buffer[bytes.size()] = '\0';
  return true;
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex maxLength,
                                             CFStringRef theString) {
  const ZKTCFString *s = zkt::CheckedString(theString, "CFStringCreateMutableCopy");
  // The limit is applied to the source text here and not stored, so the copy does not remember it.
  if (maxLength < 0 || (maxLength > 0 && static_cast<CFIndex>(s->units.size()) > maxLength))
    return nullptr;
  return new ZKTCFString(s->units, false, true);
}

void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm) {
  ZKTCFString *s = const_cast<ZKTCFString *>(zkt::CheckedString(theString, "CFStringNormalize"));
  if (!s->mutableText) zkt::Fatal("CFStringNormalize: the string is not mutable");
  zkt::icu::NormalForm form = zkt::icu::NormalForm::kC;
  switch (theForm) {
    case kCFStringNormalizationFormD: form = zkt::icu::NormalForm::kD; break;
    case kCFStringNormalizationFormKD: form = zkt::icu::NormalForm::kKD; break;
    case kCFStringNormalizationFormC: form = zkt::icu::NormalForm::kC; break;
    case kCFStringNormalizationFormKC: form = zkt::icu::NormalForm::kKC; break;
    default: zkt::Fatal("CFStringNormalize: unknown form %ld", theForm);
  }
  // A failure leaves the text as it was.
  std::u16string normalized;
  if (zkt::icu::Normalized(form, s->units, &normalized)) s->units = std::move(normalized);
}

CFStringRef ZKTCFStringMakeConstantString(const char *cStr) {
  // Intentionally never freed: constants must outlive every static destructor.
  static std::mutex *const mutex = new std::mutex;
  // The table is created on the first call, so constants initialized at namespace scope in
  // different source files can use CFSTR whatever order those files are initialized in.
  static auto *const interned = new std::unordered_map<std::string, const ZKTCFString *>;
  if (cStr == nullptr) zkt::Fatal("CFSTR: NULL literal");
  std::lock_guard<std::mutex> lock(*mutex);
  // One lookup either finds the string or reserves its slot. The null placeholder is filled before
  // the lock is released, so other threads do not see it.
  auto [it, inserted] = interned->try_emplace(cStr, nullptr);
  if (inserted) {
    const auto *bytes = reinterpret_cast<const UInt8 *>(cStr);
    const auto count = static_cast<CFIndex>(std::strlen(cStr));
    std::u16string units;
    // A failed first attempt leaves units empty for the second. The single byte 8E, for example,
    // is not valid UTF-8 and is read as U+00E9 in Mac Roman.
    if (!Decode(bytes, count, kCFStringEncodingUTF8, false, &units))
      Decode(bytes, count, kCFStringEncodingMacRoman, false, &units);
    it->second = new ZKTCFString(std::move(units), true);
  }
  return it->second;
}
