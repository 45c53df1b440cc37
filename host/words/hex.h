// Bytes written as hexadecimal digits, two per byte, as the host shows them and zkthost reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zkthost {

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case digits, no separators.
std::string toHex(std::string_view bytes);
// Exactly two digits per byte and nothing else; nothing for an odd count or a stray character.
std::optional<std::string> parseHex(std::string_view digits);

}  // namespace zkthost
