#include "styledata/mac_style_data.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "styledata/font_lookup.h"
#include "styledata/style_data_classes.h"
#include "text/text_views.h"

namespace {

constexpr uint32_t kCountBytes = 2;
constexpr uint32_t kRecordBytes = 20;

// The fields of one record, read in the machine's byte order.
struct MacRunRecord {
  int32_t start;
  uint16_t lineHeight;
  uint16_t fontNumber;
  uint16_t face;
  uint16_t size;
  uint16_t red, green, blue;
};

template <typename T>
T ReadAt(const uint8_t *bytes, uint32_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof value);
  return value;
}

MacRunRecord ReadRecord(const uint8_t *record) {
  MacRunRecord r;
  r.start = ReadAt<int32_t>(record, 0);
  r.lineHeight = ReadAt<uint16_t>(record, 4);
  r.fontNumber = ReadAt<uint16_t>(record, 8);
  r.face = ReadAt<uint16_t>(record, 10);
  r.size = ReadAt<uint16_t>(record, 12);
  r.red = ReadAt<uint16_t>(record, 14);
  r.green = ReadAt<uint16_t>(record, 16);
  r.blue = ReadAt<uint16_t>(record, 18);
  return r;
}

void FillRun(StyleDataInstance *run, const MacRunRecord &r) {
  const uint32_t faceBits = uint32_t(r.face) >> 8;
  run->Style = int32_t(faceBits);
  run->Bold = (faceBits & 0x01) != 0;
  run->Italic = (faceBits & 0x02) != 0;
  run->Underline = (faceBits & 0x04) != 0;
  run->Outline = (faceBits & 0x08) != 0;
  run->Shadow = (faceBits & 0x10) != 0;
  run->Condense = (faceBits & 0x20) != 0;
  run->Extend = (faceBits & 0x40) != 0;
  run->TextOffset = r.start;
  run->TextHeight = r.lineHeight;
  run->FontID = r.fontNumber;
  run->TextSize = r.size;
  run->Red = r.red;
  run->Green = r.green;
  run->Blue = r.blue;
  run->TextColor = TextColorFromComponents(run->Red, run->Green, run->Blue);
  run->Text = nullptr;
}

// The font names this decoding has been given, by font number. A run table names few fonts, so
// the Font Manager is asked once per font rather than once per run; a name too long for a slot
// is asked for every time.
class FontNameCache {
 public:
  FontNameCache() {
    for (Slot &slot : slots_) slot.number = kEmpty;
  }
  FontNameCache(const FontNameCache &) = delete;
  FontNameCache &operator=(const FontNameCache &) = delete;

  // The length-prefixed name of the font, valid until the next call.
  const uint8_t *NameOf(SInt16 number) {
    Slot &slot = slots_[uint16_t(number) % kSlots];
    if (slot.number == number) return slot.name;
    // Only the count need be set beforehand: the lookup fills the name or leaves it empty.
    given_[0] = 0;
    GetFontName(number, given_);
    if (given_[0] >= sizeof slot.name) return given_;
    memcpy(slot.name, given_, size_t(given_[0]) + 1);
    slot.number = number;
    return slot.name;
  }

 private:
  static constexpr int32_t kEmpty = INT32_MIN;  // no SInt16
  static constexpr size_t kSlots = 32;
  struct Slot {
    int32_t number;
    uint8_t name[32];  // the count byte and up to 31 bytes
  };
  Slot slots_[kSlots];
  Str255 given_;
};

}  // namespace

REALobject DecompileMacStyleData(REALstring text, REALstring styles) {
  rbData textBytes(text);
  rbData styleBytes(styles);
  if (styleBytes.bytes == nullptr || styleBytes.length < kCountBytes + kRecordBytes) return nullptr;
  const int16_t declared = ReadAt<int16_t>(styleBytes.bytes, 0);
  if (declared <= 0) return nullptr;
  const uint32_t present = (styleBytes.length - kCountBytes) / kRecordBytes;
  const uint32_t records = std::min(uint32_t(declared), present);

  const int64_t textLength = textBytes.bytes != nullptr ? int64_t(textBytes.length) : 0;
  const uint32_t encoding = textLength > 0 ? REALGetStringEncoding(text) : kREALEncodingNone;

  FontNameCache fontNames;
  StyleRunCollector runs;
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t *record = styleBytes.bytes + kCountBytes + kRecordBytes * i;
    REALobject object = REALnewInstance("StyleDataZKT");
    if (object == nullptr) continue;
    const MacRunRecord r = ReadRecord(record);
    StyleDataInstance *run = StyleDataOf(object);
    FillRun(run, r);

    if (textLength > 0) {
      const int64_t start = r.start;
      const int64_t end = i + 1 < records ? int64_t(ReadAt<int32_t>(record + kRecordBytes, 0)) : textLength;
      if (0 <= start && start <= end && end <= textLength) {
        // The length is the byte count cut from the text even when the host cannot build the
        // run's text (an odd cut of UTF-16, a failed build), so that TextOffset + TextLength
        // still gives where the next run starts.
        run->Text = REALBuildUnicodeString(textBytes.bytes + start, int32_t(end - start), encoding);
        run->TextLength = int32_t(end - start);
      }
    }

    const uint8_t *name = fontNames.NameOf(SInt16(r.fontNumber));
    run->FontName = REALBuildUnicodeString(name + 1, name[0], kREALEncodingMacRoman);

    runs.Add(object);
  }
  return runs.Finish();
}
