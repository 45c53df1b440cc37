// Any byte string as a text and its Windows style records: nil or one run per whole record, each
// holding its record's values and its one byte of the text; never a crash, a read outside either
// string or a reference left behind.
#include "fuzz/style_data_fuzz.h"

namespace {

// The records from the first byte on; a last record that the style data cuts short is left out.
std::vector<zkt_fuzz::ExpectedRun> ExpectWin(const zkt_fuzz::Input &in) {
  std::vector<zkt_fuzz::ExpectedRun> runs;
  const std::string_view styles = in.styles;
  const std::string_view text = in.nilText ? std::string_view() : in.text;
  size_t at = 0;
  for (size_t k = 0; at < styles.size(); ++k) {
    const uint8_t flags = uint8_t(styles[at]);
    size_t p = at + 1, nameAt = 0, nameLength = 0, colorAt = 0;
    if (flags & 0x08) {
      if (p >= styles.size()) break;
      nameLength = uint8_t(styles[p]);
      nameAt = p + 1;
      p = nameAt + nameLength;
    }
    if (flags & 0x10) {
      colorAt = p;
      p += 3;
    }
    if (p >= styles.size()) break;
    zkt_fuzz::ExpectedRun e;
    e.TextSize = uint8_t(styles[p]);
    e.Style = flags & 7;
    e.Bold = flags & 0x01;
    e.Italic = flags & 0x02;
    e.Underline = flags & 0x04;
    e.ColorAvailable = (flags & 0x10) != 0;
    if (e.ColorAvailable) {
      e.Red = uint8_t(styles[colorAt]) * 257;
      e.Blue = uint8_t(styles[colorAt + 1]) * 257;
      e.Green = uint8_t(styles[colorAt + 2]) * 257;
    }
    e.fontNameKnown = true;
    if ((flags & 0x08) && nameLength > 0) e.FontName = std::string(styles.substr(nameAt, nameLength));
    e.fontNameMayBeNil = in.fails(zkthost::Failure::StringBuild);
    if (k < text.size()) zkt_fuzz::ExpectText(e, text.substr(k, 1), in.encoding, in);
    runs.push_back(e);
    at = p + 1;
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zkt_fuzz::TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zkt_fuzz::Check("DecompileWinStyleDataZKT", data, size, &ExpectWin);
  return 0;
}
