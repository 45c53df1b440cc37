/*
 * Folds and compares text byte by byte through the header's foldCase, so bytes outside A to Z must
 * match exactly.
 */
#include "host/registration/case_folding.h"

namespace zkthost {

std::string foldCase(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = foldCase(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

}  // namespace zkthost
