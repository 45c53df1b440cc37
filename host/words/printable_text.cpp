#include "host/words/printable_text.h"

#include <algorithm>

#include "platform/utf8.h"

namespace zkthost {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Whether the code point a sequence of `length` bytes at `at` spells is a control character.
bool isControl(std::string_view text, size_t at, size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x20 || lead == 0x7F;
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

void appendEscaped(std::string &out, std::string_view text, bool quoted) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = zkt::UTF8SequenceLength(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
      ++at;
      continue;
    }
    if (isControl(text, at, length)) {
      const unsigned code = length == 1 ? byte : static_cast<unsigned char>(text[at + 1]);
      switch (code) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kDigits[code >> 4];
          out += kDigits[code & 15];
      }
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '"' && quoted) {
      out += "\\\"";
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
}

}  // namespace

bool isPrintableText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = zkt::UTF8SequenceLength(text, at);
    if (length == 0 || isControl(text, at, length)) return false;
    at += length;
  }
  return true;
}

std::string printableText(std::string_view text) {
  if (isPrintableText(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  appendEscaped(out, text, false);
  return out;
}

std::string printableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out += printableText(text.substr(start, end - start));
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string quotedText(std::string_view text) {
  std::string out(1, '"');
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace zkthost
