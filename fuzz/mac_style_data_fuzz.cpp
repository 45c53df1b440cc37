// Any byte string as a text and its Mac run table: nil or the list the run table describes, each
// run holding its record's values and its cut of the text; never a crash, a read outside either
// string or a reference left behind.
#include "fuzz/style_data_fuzz.h"

#include <algorithm>

namespace {

template <typename T>
T At(std::string_view bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The runs of the records wholly present, up to the count the table declares; a run ends where
// the next begins, the last at the end of the text.
std::vector<zkt_fuzz::ExpectedRun> ExpectMac(const zkt_fuzz::Input &in) {
  std::vector<zkt_fuzz::ExpectedRun> runs;
  const std::string_view styles = in.styles;
  if (styles.size() < 22) return runs;
  const int16_t declared = At<int16_t>(styles, 0);
  if (declared <= 0) return runs;
  const size_t records = std::min(size_t(declared), (styles.size() - 2) / 20);
  const std::string_view text = in.nilText ? std::string_view() : in.text;
  const int64_t length = int64_t(text.size());
  for (size_t i = 0; i < records; ++i) {
    const std::string_view record = styles.substr(2 + 20 * i, 20);
    zkt_fuzz::ExpectedRun e;
    e.TextOffset = At<int32_t>(record, 0);
    e.TextHeight = At<uint16_t>(record, 4);
    e.FontID = At<uint16_t>(record, 8);
    const uint32_t face = At<uint16_t>(record, 10) >> 8;
    e.TextSize = At<uint16_t>(record, 12);
    e.Red = At<uint16_t>(record, 14);
    e.Green = At<uint16_t>(record, 16);
    e.Blue = At<uint16_t>(record, 18);
    e.Style = int32_t(face);
    e.Bold = face & 0x01;
    e.Italic = face & 0x02;
    e.Underline = face & 0x04;
    e.Outline = face & 0x08;
    e.Shadow = face & 0x10;
    e.Condense = face & 0x20;
    e.Extend = face & 0x40;
    e.TextColor = (uint32_t(e.Red) << 8 & 0xFF0000) | (uint32_t(e.Green) & 0xFF00) | (uint32_t(e.Blue) >> 8);
    if (length > 0) {
      const int64_t start = e.TextOffset;
      const int64_t end = i + 1 < records ? int64_t(At<int32_t>(styles, 2 + 20 * (i + 1))) : length;
      if (0 <= start && start <= end && end <= length) {
        e.TextLength = int32_t(end - start);
        zkt_fuzz::ExpectText(e, text.substr(size_t(start), size_t(end - start)), in.encoding, in);
      }
    }
    runs.push_back(e);
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zkt_fuzz::TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zkt_fuzz::Check("DecompileMacStyleDataZKT", data, size, &ExpectMac);
  return 0;
}
