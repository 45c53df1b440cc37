// The classes through which the style decoders hand their results to script code: StyleDataZKT,
// one style run (a stretch of text with one font, size, face and colour), and StyleDataListZKT,
// an ordered list of runs read by a 1-based index, with the collector both decoders build their
// lists with. Neither class has a constructor: a new object of either is all zeros, an empty run
// or an empty list.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"
#include "plugin/rb_records.h"
#include "styledata/style_list.h"

// The instance data of StyleDataZKT. The one-byte Booleans alternate with the 32-bit fields in
// the order script code's property records name them. Strings are nil or own one reference.
struct StyleDataInstance {
  bool Bold;
  int32_t TextOffset;  // start of the run in the text, in bytes
  bool Italic;
  int32_t TextHeight;
  bool Underline;
  int32_t FontID;
  bool Outline;
  REALstring FontName;
  bool Shadow;
  int32_t TextSize;
  bool Condense;
  uint32_t TextColor;  // 0xRRGGBB in the low 24 bits
  bool Extend;
  int32_t Red;  // 16-bit intensities
  bool ColorAvailable;
  int32_t Green;
  bool FontAvailable;
  int32_t Blue;
  REALstring Text;
  int32_t TextLength;  // bytes of Text
  int32_t Style;       // the face bits as one number
};

// The instance data of StyleDataListZKT. The list never changes once a decoder has handed it
// over, which lets Style remember where the last read ended: reading runs in order then walks
// the list once in all, not once per run. Writing Count from script code changes nothing else.
// Several threads may read one list at once, so the read position is only a hint, published
// under `positionVersion` (odd while a reader is writing it) and taken only when it was read
// whole; see StyleListNodeAt.
struct StyleDataListInstance {
  int32_t Count;
  uint32_t positionVersion;
  MyListData *list;
  MyListData *lastNode;  // the node Style last found, or nil
  int32_t lastIndex;     // its 0-based position
};

extern REALclassDefinition StyleDataClass;
extern REALclassDefinition StyleDataListClass;

inline StyleDataInstance *StyleDataOf(REALobject run) {
  return REALinstanceData<StyleDataInstance>(run, StyleDataClass);
}
inline StyleDataListInstance *StyleDataListOf(REALobject list) {
  return REALinstanceData<StyleDataListInstance>(list, StyleDataListClass);
}

// TextColor from three 16-bit components: the high byte of each in 0xRRGGBB order.
inline uint32_t TextColorFromComponents(int32_t red, int32_t green, int32_t blue) {
  // Blue's shift propagates the sign, as the components are signed Integers in script code.
  return ((uint32_t(red) << 8) & 0xFFFF0000u) | (uint32_t(green) & 0xFFFFFF00u) | uint32_t(blue >> 8);
}

// Property setters (object, the property record's parameter, new value).
void SetFontID(REALobject object, intptr_t param, int32_t value);
void SetFontName(REALobject object, intptr_t param, REALstring name);
void SetColor(REALobject object, intptr_t param, uint32_t color);
void SetRed(REALobject object, intptr_t param, int32_t value);
void SetGreen(REALobject object, intptr_t param, int32_t value);
void SetBlue(REALobject object, intptr_t param, int32_t value);
void SetText(REALobject object, intptr_t param, REALstring text);

// Destructors.
void CloseStyleData(REALobject object);
void CloseStyleDataList(REALobject object);

// "Style(index as integer) as StyleDataZKT": the run at the 1-based index with a new reference,
// or nil below 1 and past the last run.
REALobject GetItem(REALobject object, int32_t index);
// The node at the 0-based index (nil past the end), walking from the read position when it lies
// at or before the index; safe to call from several threads on one list at once.
MyListData *StyleListNodeAt(StyleDataListInstance *data, int32_t index);

// A style list under construction by a decoder. It keeps the list's last node, so that each
// run is appended without walking the list, and frees whatever it was not able to hand over.
class StyleRunCollector {
 public:
  StyleRunCollector() : runs_(nullptr) {}
  ~StyleRunCollector() { MyListFree(runs_); }
  StyleRunCollector(const StyleRunCollector &) = delete;
  StyleRunCollector &operator=(const StyleRunCollector &) = delete;

  // Offers a new run to the list and gives up the caller's reference to it: a run the list took
  // lives on in the list, one it did not take is destroyed.
  void Add(REALobject run) {
    if (!MyListAdopt(runs_, end_, run)) REALUnlockObject(run);
  }
  // A new StyleDataListZKT holding the runs (its reference for the caller), or nil when there is
  // no run or the host cannot make the list object; the runs are then released.
  REALobject Finish();

 private:
  MyListData *runs_;
  MyListEnd end_;
};
