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

REALpropertyDefinition Property(const char *name, const char *type, intptr_t field, REALproc setter) {
  return {0, name, type, kREALpropertyFlags, kREALdirectAccess, setter, field, {}};
}

const REALpropertyDefinition StyleDataProperties[] = {
    Property("FontAvailable", "Boolean", STYLE_FIELD(FontAvailable), kREALdirectAccess),
    Property("ColorAvailable", "Boolean", STYLE_FIELD(ColorAvailable), kREALdirectAccess),
    Property("Bold", "Boolean", STYLE_FIELD(Bold), kREALdirectAccess),
    Property("Italic", "Boolean", STYLE_FIELD(Italic), kREALdirectAccess),
    Property("Underline", "Boolean", STYLE_FIELD(Underline), kREALdirectAccess),
    Property("Outline", "Boolean", STYLE_FIELD(Outline), kREALdirectAccess),
    Property("Shadow", "Boolean", STYLE_FIELD(Shadow), kREALdirectAccess),
    Property("Condense", "Boolean", STYLE_FIELD(Condense), kREALdirectAccess),
    Property("Extend", "Boolean", STYLE_FIELD(Extend), kREALdirectAccess),
    Property("TextOffset", "Integer", STYLE_FIELD(TextOffset), kREALdirectAccess),
    Property("TextHeight", "Integer", STYLE_FIELD(TextHeight), kREALdirectAccess),
    Property("FontID", "Integer", STYLE_FIELD(FontID), REALfn(SetFontID)),
    Property("FontName", "String", STYLE_FIELD(FontName), REALfn(SetFontName)),
    Property("TextSize", "Integer", STYLE_FIELD(TextSize), kREALdirectAccess),
    Property("TextColor", "Color", STYLE_FIELD(TextColor), REALfn(SetColor)),
    Property("Red", "Integer", STYLE_FIELD(Red), REALfn(SetRed)),
    Property("Green", "Integer", STYLE_FIELD(Green), REALfn(SetGreen)),
    Property("Blue", "Integer", STYLE_FIELD(Blue), REALfn(SetBlue)),
    Property("Text", "String", STYLE_FIELD(Text), REALfn(SetText)),
    Property("Style", "Integer", STYLE_FIELD(Style), kREALdirectAccess),
    Property("TextLength", "Integer", STYLE_FIELD(TextLength), nullptr),
};

#undef STYLE_FIELD

const REALpropertyDefinition StyleDataListProperties[] = {
    Property("Count", "Integer", intptr_t(offsetof(StyleDataListInstance, Count)), kREALdirectAccess),
};

const REALmethodDefinition StyleDataListMethods[] = {
    {REALfn(GetItem), 0, "Style(index as integer) as StyleDataZKT", 0},
};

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

uint32_t TextColorFromComponents(int32_t red, int32_t green, int32_t blue) {
  // Blue's shift propagates the sign, as the components are signed Integers in script code.
  return ((uint32_t(red) << 8) & 0xFFFF0000u) | (uint32_t(green) & 0xFFFFFF00u) | uint32_t(blue >> 8);
}

// --- Setters

void SetFontID(REALobject object, intptr_t, int32_t value) {
  if (object == nullptr) return;
  StyleDataInstance *run = StyleDataOf(object);
  run->FontID = value;
  ReleaseString(run->FontName);
  Str255 name = {0};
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
  data->lastNode = nullptr;
  data->lastIndex = 0;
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
    if (version.load(std::memory_order_relaxed) == seen && node != nullptr && nodeIndex <= index) {
      from = node;
      at = nodeIndex;
    }
  }
  MyListData *found = MyListNodeAfter(from, index - at);
  if (found == nullptr) return nullptr;
  // Only one reader writes the position at a time; one that finds it taken leaves it as it is.
  uint32_t expected = version.load(std::memory_order_relaxed);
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
  if (object == nullptr || index < 1) return nullptr;
  MyListData *node = StyleListNodeAt(StyleDataListOf(object), index - 1);
  if (node == nullptr) return nullptr;
  REALLockObject(node->object);
  return node->object;
}

// --- Collecting a decoder's runs

void StyleRunCollector::Add(REALobject run) {
  if (MyListAdopt(runs_, tail_, run))
    ++count_;
  else
    REALUnlockObject(run);
}

REALobject StyleRunCollector::Finish() {
  if (count_ <= 0) return nullptr;
  REALobject list = REALnewInstance("StyleDataListZKT");
  if (list == nullptr) return nullptr;
  StyleDataListInstance *data = StyleDataListOf(list);
  data->Count = count_;
  data->list = runs_;
  runs_ = tail_ = nullptr;
  count_ = 0;
  return list;
}
