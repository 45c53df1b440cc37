// Names of the host language (classes, methods, properties, keywords) compare without regard to
// ASCII case; these are the host's only rules for that.
#pragma once

#include <string>
#include <string_view>

namespace zkthost {

constexpr char foldCase(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string foldCase(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zkthost
