// Whether bytes are well-formed UTF-8, sequence by sequence: the one check of it, shared by the
// platform's file names and the host's strings, paths and printed text.
#ifndef ZKT_PLATFORM_UTF8_H
#define ZKT_PLATFORM_UTF8_H

#include <cstddef>
#include <string_view>

namespace zkt {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 when the bytes
// there start none: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut off
// by the end of the text.
inline std::size_t UTF8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at <= need) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return need + 1;
}

inline bool IsWellFormedUTF8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = UTF8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace zkt

#endif
