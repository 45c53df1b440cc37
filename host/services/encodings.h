// Conversion between the text encodings the host tags its strings with. The tags are the
// platform's CFStringEncoding numbers; the conversion itself is done by ICU.
//
// convertText(bytes, from, to):
//  - An encoding number not listed below gives std::nullopt, whatever the other one is.
//  - from == to gives the bytes unchanged, even when they are not valid in that encoding.
//  - from or to kEncodingNone gives the bytes unchanged: an untagged string carries nothing to
//    convert from, and converting to "no encoding" means keeping the bytes. It is a retag.
//  - Empty input gives an empty string.
//  - Otherwise the text is converted exactly or not at all: malformed input (a lone C3 in
//    UTF-8, an unpaired surrogate in UTF-16, a byte above 7F in ASCII, a truncated code unit)
//    and characters the target cannot represent (U+4E2D in Mac Roman or ASCII) give
//    std::nullopt. Nothing is substituted, no fallback mapping is used, and no character is
//    dropped (ICU would otherwise silently drop unmappable default-ignorable characters such as
//    U+FEFF or U+200B).
//  - Byte-order marks: UTF-16 and UTF-32 are read and written in machine byte order without a
//    mark. Output never starts with one. A mark at the start of the input is not consumed; it
//    is the character U+FEFF like any other (EF BB BF in UTF-8).
//  - Windows Latin-1 follows ICU's windows-1252 table, which maps the five bytes the code page
//    leaves undefined (81 8D 8F 90 9D) to the C1 controls U+0081 etc., as Windows itself does.
//    Mac Roman is the table with the euro sign at DB and the Apple logo (U+F8FF) at F0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zkthost {

inline constexpr uint32_t kEncodingMacRoman = 0x00000000;
inline constexpr uint32_t kEncodingUTF16 = 0x00000100;  // machine byte order
inline constexpr uint32_t kEncodingISOLatin1 = 0x00000201;
inline constexpr uint32_t kEncodingWindowsLatin1 = 0x00000500;
inline constexpr uint32_t kEncodingASCII = 0x00000600;
inline constexpr uint32_t kEncodingUTF8 = 0x08000100;
inline constexpr uint32_t kEncodingUTF32 = 0x0C000100;  // machine byte order
inline constexpr uint32_t kEncodingNone = 0x0000FFFF;  // bytes without a known encoding

// True for the encodings above except kEncodingNone.
bool isConvertibleEncoding(uint32_t encoding);

// "MacRoman", "UTF-16", "ISOLatin1", "WindowsLatin1", "ASCII", "UTF-8", "UTF-32", "none";
// nullptr for a number not listed above.
const char *encodingName(uint32_t encoding);

// Thread-safe. Converters are opened once per encoding and thread and kept until the thread
// ends.
std::optional<std::string> convertText(std::string_view bytes, uint32_t from, uint32_t to);

}  // namespace zkthost
