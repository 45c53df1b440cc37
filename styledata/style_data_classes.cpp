/*
 * Backs the two script classes of a style run and a list of runs: the tables given to the host,
 * the setters, the destructors, indexed reading and the last step of building a list. Setters keep
 * dependent fields in step, such as a font's number and name or a colour and its components. A
 * decoder fills a collector, whose Finish moves the nodes into a new list object; script code then
 * fetches runs by index, and the list remembers where the last walk ended.
 */
#include "styledata/style_data_classes.h"

#include <atomic>
#include <cstddef>
#include <iterator>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "styledata/font_lookup.h"
#include "text/text_views.h"

namespace {

#define STYLE_FIELD(field) intptr_t(offsetof(StyleDataInstance, field))

// Fields that others depend on name a setter in place of direct write access: changing FontID must
// also replace FontName, and changing Red must rebuild TextColor. TextLength has no setter, as
// SetText derives it from the string.
const REALpropertyDefinition StyleDataProperties[] = {
    REALproperty("FontAvailable", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(FontAvailable)),
    REALproperty("ColorAvailable", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(ColorAvailable)),
    REALproperty("Bold", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Bold)),
    REALproperty("Italic", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Italic)),
    REALproperty("Underline", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Underline)),
    REALproperty("Outline", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Outline)),
    REALproperty("Shadow", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Shadow)),
    REALproperty("Condense", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Condense)),
    REALproperty("Extend", "Boolean", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Extend)),
    REALproperty("TextOffset", "Integer", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(TextOffset)),
    REALproperty("TextHeight", "Integer", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(TextHeight)),
    REALproperty("FontID", "Integer", kREALdirectAccess, REALfn(SetFontID), STYLE_FIELD(FontID)),
    REALproperty("FontName", "String", kREALdirectAccess, REALfn(SetFontName), STYLE_FIELD(FontName)),
    REALproperty("TextSize", "Integer", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(TextSize)),
    REALproperty("TextColor", "Color", kREALdirectAccess, REALfn(SetColor), STYLE_FIELD(TextColor)),
    REALproperty("Red", "Integer", kREALdirectAccess, REALfn(SetRed), STYLE_FIELD(Red)),
    REALproperty("Green", "Integer", kREALdirectAccess, REALfn(SetGreen), STYLE_FIELD(Green)),
    REALproperty("Blue", "Integer", kREALdirectAccess, REALfn(SetBlue), STYLE_FIELD(Blue)),
    REALproperty("Text", "String", kREALdirectAccess, REALfn(SetText), STYLE_FIELD(Text)),
    REALproperty("Style", "Integer", kREALdirectAccess, kREALdirectAccess, STYLE_FIELD(Style)),
    REALproperty("TextLength", "Integer", kREALdirectAccess, nullptr, STYLE_FIELD(TextLength)),
};

#undef STYLE_FIELD

const REALpropertyDefinition StyleDataListProperties[] = {
    REALproperty("Count", "Integer", kREALdirectAccess, kREALdirectAccess,
                 intptr_t(offsetof(StyleDataListInstance, Count))),
};

const REALmethodDefinition StyleDataListMethods[] = {
    {REALfn(GetItem), 0, "Style(index as integer) as StyleDataZKT", 0},
};

// Clears the field as well as releasing it, so that a setter followed by the destructor cannot
// release one reference twice.
void ReleaseString(REALstring &s) {
  if (s != nullptr) REALUnlockString(s);
  s = nullptr;
}

// Stores one colour component and rebuilds TextColor from all three.
void SetComponent(REALobject object, int32_t StyleDataInstance::*component, int32_t value) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  run->*component = value;
  run->TextColor = TextColorFromComponents(run->Red, run->Green, run->Blue);
  run->ColorAvailable = true;
}

}  // namespace

// The property count is taken from the table, so a new property needs only its own record there.
REALclassDefinition StyleDataClass = {
    .version = kREALrecordVersion,
    .name = "StyleDataZKT",
    .dataSize = sizeof(StyleDataInstance),
    .destructor = REALfn(CloseStyleData),
    .properties = StyleDataProperties,
    .propertyCount = intptr_t(std::size(StyleDataProperties)),
    .flags = kREALstandardFlags,
};

REALclassDefinition StyleDataListClass = {
    .version = kREALrecordVersion,
    .name = "StyleDataListZKT",
    .dataSize = sizeof(StyleDataListInstance),
    .destructor = REALfn(CloseStyleDataList),
    .properties = StyleDataListProperties,
    .propertyCount = intptr_t(std::size(StyleDataListProperties)),
    .methods = StyleDataListMethods,
    .methodCount = intptr_t(std::size(StyleDataListMethods)),
    .flags = kREALstandardFlags,
};

// --- Setters

void SetFontID(REALobject object, intptr_t, int32_t value) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  run->FontID = value;
  ReleaseString(run->FontName);
  Str255 name = {0};
  // Only the low 16 bits reach the lookup: 65537 asks for font 1, while FontID keeps 65537. If the
  // lookup writes nothing, the count byte stays 0.
  GetFontName(SInt16(value), name);
  run->FontName = REALBuildUnicodeString(name + 1, name[0], kREALEncodingMacRoman);
  run->FontAvailable = true;
}

void SetFontName(REALobject object, intptr_t, REALstring name) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  // Taken before the old name goes, in case it is the same string and held by the run alone.
  if (name != nullptr) REALLockString(name);
  ReleaseString(run->FontName);
  if (name == nullptr) {
    run->FontID = 0;
    return;
  }
  run->FontName = name;
  rbText text(name);
  rbPString pascalName(reinterpret_cast<const char *>(text.GetMacRoman()));
  // Used when pascalName has no buffer: a lone count byte of 0, so that GetFNum still gets a
  // readable string.
  static const unsigned char kEmptyName[1] = {0};
  SInt16 number = 0;
  GetFNum(pascalName.buffer != nullptr ? pascalName.buffer : kEmptyName, &number);
  run->FontID = number;
  run->FontAvailable = true;
}

void SetColor(REALobject object, intptr_t, uint32_t color) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  run->TextColor = color;
  // Multiplying by 257 repeats the byte in both halves of 16 bits: 0x80 becomes 0x8080 and 0xFF
  // becomes 0xFFFF, so the high byte that TextColorFromComponents takes is the original one.
  run->Red = int32_t((color >> 16) & 0xFF) * 257;
  run->Green = int32_t((color >> 8) & 0xFF) * 257;
  run->Blue = int32_t(color & 0xFF) * 257;
  run->ColorAvailable = true;
}

void SetRed(REALobject object, intptr_t, int32_t value) { SetComponent(object, &StyleDataInstance::Red, value); }
void SetGreen(REALobject object, intptr_t, int32_t value) { SetComponent(object, &StyleDataInstance::Green, value); }
void SetBlue(REALobject object, intptr_t, int32_t value) { SetComponent(object, &StyleDataInstance::Blue, value); }

void SetText(REALobject object, intptr_t, REALstring text) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  // Taken before the old text goes, in case it is the same string and held by the run alone.
  if (text != nullptr) REALLockString(text);
  ReleaseString(run->Text);
  // Set before the nil check so that a run without text also has length 0.
  run->TextLength = 0;
  if (text == nullptr) return;
  run->Text = text;
  rbData bytes(text);
  run->TextLength = int32_t(bytes.length);
}

// --- Destructors

void CloseStyleData(REALobject object) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  ReleaseString(run->FontName);
  ReleaseString(run->Text);
}

void CloseStyleDataList(REALobject object) {
  if (object == nullptr) return;
  StyleDataListInstance *data = StyleDataListOf(object);
  // The read position goes first, since it points into the blocks that MyListFree gives back.
  data->lastNode = nullptr;
  data->lastIndex = 0;
  // Drops only the list's reference to each run; one that script code still holds lives on.
  MyListFree(data->list);
  data->Count = 0;
}

// --- Style

MyListData *StyleListNodeAt(StyleDataListInstance *data, int32_t index) {
  std::atomic_ref<uint32_t> version(data->positionVersion);
  std::atomic_ref<MyListData *> lastNode(data->lastNode);
  std::atomic_ref<int32_t> lastIndex(data->lastIndex);

  MyListData *from = data->list;
  int32_t at = 0;
  // A position read while another reader was writing it, or changed under this read, is not used.
  // The acquiring loads of the two fields keep the second look at the version after them: a
  // field from a writer that began after the first look shows as a changed version.
  const uint32_t seen = version.load(std::memory_order_acquire);
  if ((seen & 1) == 0) {
    MyListData *node = lastNode.load(std::memory_order_acquire);
    const int32_t nodeIndex = lastIndex.load(std::memory_order_acquire);
    // Nodes link forwards only, so a hint past the index is of no use: from a hint at 10, index 12
    // takes 2 steps, while index 3 takes 3 from the head.
    if (version.load(std::memory_order_relaxed) == seen && node != nullptr && nodeIndex <= index) {
      from = node;
      at = nodeIndex;
    }
  }
  MyListData *found = MyListNodeAfter(from, index - at);
  // A miss leaves the read position alone, so reading past the end does not cost the next reader
  // its hint.
  if (found == nullptr) return nullptr;
  // Only one reader writes the position at a time; one that finds it taken leaves it as it is.
  uint32_t expected = version.load(std::memory_order_relaxed);
  // The exchange from even to odd works as a lock that is tried once: version 4 becomes 5 during
  // the writes and 6 after them. Losing it costs at most a longer walk later, since the node is
  // already found.
  if ((expected & 1) == 0 &&
      version.compare_exchange_strong(expected, expected + 1, std::memory_order_relaxed)) {
    // Releasing stores: a reader that sees either field also sees the odd version before it.
    lastNode.store(found, std::memory_order_release);
    lastIndex.store(index, std::memory_order_release);
    version.store(expected + 2, std::memory_order_release);
  }
  return found;
}

REALobject GetItem(REALobject object, int32_t index) {
  // Index 0 must stop here: MyListNodeAfter returns its starting node for negative steps, so
  // position -1 would give the first run.
  if (object == nullptr || index < 1) return nullptr;
  MyListData *node = StyleListNodeAt(StyleDataListOf(object), index - 1);
  if (node == nullptr) return nullptr;
  REALLockObject(node->object);
  return node->object;
}

// --- Collecting a decoder's runs

REALobject StyleRunCollector::Finish() {
  if (end_.length <= 0) return nullptr;
  REALobject list = REALnewInstance("StyleDataListZKT");
  // The nodes still belong to the collector here, and its destructor frees them.
  if (list == nullptr) return nullptr;
  StyleDataListInstance *data = StyleDataListOf(list);
  data->Count = end_.length;
  data->list = runs_;
  // Ownership has moved to the list object. Clearing runs_ keeps the destructor from freeing its
  // nodes, and resetting end_ makes a later Add start a new block instead of writing into the list
  // handed over.
  runs_ = nullptr;
  end_ = MyListEnd();
  return list;
}
