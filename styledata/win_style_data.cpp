/*
 * Turns a text and a packed table of variable-length style records into a list of runs, pairing
 * record k with byte k of the text. Each record is first measured against the end of the data,
 * then made into a run and given to the collector. Reading stops at the first record that is cut
 * short, and the runs before it are kept.
 */
#include "styledata/win_style_data.h"

#include <cstddef>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "styledata/style_data_classes.h"
#include "text/text_views.h"

namespace {

constexpr uint8_t kBold = 0x01;
constexpr uint8_t kItalic = 0x02;
constexpr uint8_t kUnderline = 0x04;
constexpr uint8_t kHasName = 0x08;
constexpr uint8_t kHasColor = 0x10;

// Where the parts of one record lie in the style data.
struct WinRunRecord {
  uint8_t flags;
  size_t nameAt, nameLength;
  size_t colorAt;
  uint8_t size;
  size_t next;  // the first byte after the record
};

// The record at `at`, or false when the style data ends before the record does.
bool ReadRecord(const uint8_t *bytes, size_t length, size_t at, WinRunRecord &r) {
  // The caller reuses r, so places from the record before must not linger.
  r = WinRunRecord{};
  r.flags = bytes[at];
  size_t p = at + 1;
  if (r.flags & kHasName) {
    if (p >= length) return false;
    r.nameLength = bytes[p];
    r.nameAt = p + 1;
    p = r.nameAt + r.nameLength;
  }
  if (r.flags & kHasColor) {
    r.colorAt = p;
    p += 3;
  }
  // The size byte comes last, so this one check covers the name and colour too. With flags 0x18
  // and a 5-byte name, the name starts at at + 2, the colour at at + 7, the size is at + 10 and
  // next is at + 11.
  if (p >= length) return false;
  r.size = bytes[p];
  r.next = p + 1;
  return true;
}

}  // namespace

REALobject DecompileWinStyleData(REALstring text, REALstring styles) {
  rbData textBytes(text);
  rbData styleBytes(styles);
  if (styleBytes.bytes == nullptr || styleBytes.length == 0) return nullptr;
  const uint8_t *data = styleBytes.bytes;
  const size_t length = styleBytes.length;
  const size_t textLength = textBytes.bytes != nullptr ? textBytes.length : 0;
  const uint32_t encoding = textLength > 0 ? REALGetStringEncoding(text) : kREALEncodingNone;

  StyleRunCollector runs;
  WinRunRecord r;
  for (size_t at = 0, k = 0; at < length && ReadRecord(data, length, at, r); at = r.next, ++k) {
    REALstring name = nullptr;
    if (r.flags & kHasName)
      name = REALBuildUnicodeString(data + r.nameAt, int32_t(r.nameLength), kREALEncodingMacRoman);
    const bool hasColor = (r.flags & kHasColor) != 0;
    const int32_t red = hasColor ? data[r.colorAt] * 257 : 0;
    // The stored order is red, blue, green.
    const int32_t blue = hasColor ? data[r.colorAt + 1] * 257 : 0;
    const int32_t green = hasColor ? data[r.colorAt + 2] * 257 : 0;

    REALobject object = REALnewInstance("StyleDataZKT");
    if (object == nullptr) {
      // No run took over the name, so its reference is given back here. The loop still advances k,
      // which keeps later records paired with their own bytes.
      if (name != nullptr) REALUnlockString(name);
      continue;
    }
    StyleDataInstance *run = StyleDataOf(object);
    run->ColorAvailable = hasColor;
    run->Red = red;
    run->Green = green;
    run->Blue = blue;
    run->TextColor = 0;
    run->Style = r.flags & 7;
    run->Bold = (r.flags & kBold) != 0;
    run->Italic = (r.flags & kItalic) != 0;
    run->Underline = (r.flags & kUnderline) != 0;
    run->TextSize = r.size;
    run->FontName = name;
    run->FontAvailable = name != nullptr;
    if (k < textLength) run->Text = REALBuildUnicodeString(textBytes.bytes + k, 1, encoding);

    runs.Add(object);
  }
  return runs.Finish();
}
