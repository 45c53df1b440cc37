/*
 * Gives temporary access to host strings as raw bytes, converted text, counted strings and name
 * records. The host version selects between two routes: string data records that must be disposed,
 * or pointers into string records whose string must be held meanwhile. Each view notes what it
 * acquired and releases exactly that when destroyed. rbText reads unencoded strings through
 * rbData, rbPString copies from rbData, and FillHFSUniStr255 takes its units from rbText.
 */
#include "text/text_views.h"

#include <cstring>
#include <initializer_list>

#include "plugin/rb_encodings.h"
#include "plugin/rb_host_records.h"
#include "plugin/runtime_helpers.h"
#include "platform/files.h"

const uint8_t EmptyBufferUInt8[4] = {0, 0, 0, 0};
const uint16_t EmptyBufferUInt16[4] = {0, 0, 0, 0};

namespace {

// Raw bytes come by the data route from 2013.0 on, converted forms from 2012.0 on. A version that
// does not compare (NaN) fails both tests and takes the older route.
bool BytesByDataRoute() { return rbversion_rbversion >= 2013.0; }
bool TextByDataRoute() { return rbversion_rbversion >= 2012.0; }

constexpr uint16_t kByteOrderMark = 0xFEFF;
// The same mark as it reads when its two bytes are swapped.
constexpr uint16_t kSwappedByteOrderMark = 0xFFFE;

}  // namespace

// --- rbData

rbData::rbData(REALstring s)
    : stringData{}, stringDataFilled(false), bytes(nullptr), length(0), lockedString(nullptr) {
  if (s == nullptr) return;
  if (BytesByDataRoute()) {
    // On failure stringDataFilled stays false, so the destructor does not dispose a record that
    // was never filled.
    if (!REALGetStringData(s, kREALEncodingNone, &stringData)) return;
    stringDataFilled = true;
    length = stringData.length;
    bytes = static_cast<const uint8_t *>(stringData.data);
    return;
  }
  // bytes will point into the string's own record, so the lock is kept until the destructor, which
  // finds the string here.
  lockedString = s;
  REALLockString(s);
  length = REALstringRecordLength(s);
  bytes = reinterpret_cast<const uint8_t *>(REALstringRecordText(s));
}

rbData::~rbData() {
  if (lockedString != nullptr) {
    REALUnlockString(lockedString);
    lockedString = nullptr;
  }
  if (stringDataFilled) {
    REALDisposeStringData(&stringData);
    stringDataFilled = false;
  }
  bytes = nullptr;
  length = 0;
}

// --- rbText

rbText::rbText(REALstring s)
    : source(nullptr),
      macRomanString(nullptr),
      utf8String(nullptr),
      utf16String(nullptr),
      macRomanLength(0),
      utf8Length(0),
      utf16Length(0),
      macRomanText(nullptr),
      utf8Text(nullptr),
      utf16Text(nullptr),
      macRomanData{},
      utf8Data{},
      utf16Data{},
      macRomanDataFilled(false),
      utf8DataFilled(false),
      utf16DataFilled(false) {
  if (s == nullptr) {
    MakeEmpty();
    return;
  }
  if (REALGetStringEncoding(s) == kREALEncodingNone) {
    // Bytes without an encoding are read as Mac Roman by every form.
    rbData raw(s);
    // The new string is built while raw still holds the bytes; raw is released at the end of this
    // block.
    source = REALBuildUnicodeString(raw.bytes, int32_t(raw.length), kREALEncodingMacRoman);
  } else {
    source = s;
    // Balances the REALUnlockString in Destroy, which treats a borrowed source and one built above
    // alike.
    REALLockString(s);
  }
  // -1 means not made yet; the getters convert only while a length is negative.
  macRomanLength = utf8Length = utf16Length = -1;
}

void rbText::MakeEmpty() {
  macRomanLength = utf8Length = utf16Length = 0;
  macRomanText = utf8Text = EmptyBufferUInt8;
  utf16Text = EmptyBufferUInt16;
}

// Can run early and again from the destructor: cleared pointers and flags leave the second run
// nothing to release, and the zero lengths set by MakeEmpty keep the getters from converting
// again.
void rbText::Destroy() {
  for (REALstring *held : {&source, &macRomanString, &utf8String, &utf16String}) {
    if (*held != nullptr) REALUnlockString(*held);
    *held = nullptr;
  }
  struct Record {
    REALstringData *data;
    bool *filled;
  };
  for (Record r : {Record{&macRomanData, &macRomanDataFilled}, Record{&utf8Data, &utf8DataFilled},
                   Record{&utf16Data, &utf16DataFilled}}) {
    if (*r.filled) REALDisposeStringData(r.data);
    *r.filled = false;
    *r.data = REALstringData{};
  }
  MakeEmpty();
}

// Makes one 8-bit form and stores it through the references. The form is set to empty first, so a
// failed conversion leaves length 0 and is not tried again.
void rbText::Convert8(uint32_t encoding, REALstring &converted, int32_t &length, const uint8_t *&text,
                      REALstringData &data, bool &filled) {
  length = 0;
  text = EmptyBufferUInt8;
  if (source == nullptr) return;
  if (TextByDataRoute()) {
    if (!REALGetStringData(source, encoding, &data)) return;
    filled = true;
    length = int32_t(data.length);
    text = static_cast<const uint8_t *>(data.data);
    return;
  }
  // Kept in the member because text points into its record; Destroy unlocks it.
  converted = REALConvertString(source, encoding);
  if (converted == nullptr) return;
  text = reinterpret_cast<const uint8_t *>(REALstringRecordText(converted));
  length = int32_t(REALstringRecordLength(converted));
}

const uint8_t *rbText::GetMacRoman() {
  if (macRomanLength < 0)
    Convert8(kREALEncodingMacRoman, macRomanString, macRomanLength, macRomanText, macRomanData, macRomanDataFilled);
  return macRomanText;
}

int32_t rbText::LengthMacRoman() {
  // The length is known only once the form has been made, so make it first.
  GetMacRoman();
  return macRomanLength;
}

const uint8_t *rbText::GetUTF8() {
  if (utf8Length < 0) Convert8(kREALEncodingUTF8, utf8String, utf8Length, utf8Text, utf8Data, utf8DataFilled);
  return utf8Text;
}

int32_t rbText::LengthUTF8() {
  GetUTF8();
  return utf8Length;
}

void rbText::ConvertUTF16() {
  utf16Length = 0;
  utf16Text = EmptyBufferUInt16;
  if (source == nullptr) return;
  if (TextByDataRoute()) {
    if (!REALGetStringData(source, kREALEncodingUTF16, &utf16Data)) return;
    utf16DataFilled = true;
    // The host counts bytes and this view counts 16-bit units: 8 bytes are 4 units.
    utf16Length = int32_t(utf16Data.length / 2);
    utf16Text = static_cast<const uint16_t *>(utf16Data.data);
  } else {
    utf16String = REALConvertString(source, kREALEncodingUTF16);
    if (utf16String == nullptr) return;
    utf16Text = reinterpret_cast<const uint16_t *>(REALstringRecordText(utf16String));
    utf16Length = int32_t(REALstringRecordLength(utf16String) / 2);
  }
  // The units FEFF 0041 become 0041 with length 1. Only the view's pointer moves; utf16Data and
  // utf16String stay as the host gave them for the release.
  if (utf16Length > 0 && utf16Text[0] == kByteOrderMark) {
    ++utf16Text;
    --utf16Length;
  }
  if (utf16Length > 0 && utf16Text[0] == kSwappedByteOrderMark) {
    ++utf16Text;
    --utf16Length;
  }
}

const uint16_t *rbText::GetUTF16() {
  if (utf16Length < 0) ConvertUTF16();
  return utf16Text;
}

int32_t rbText::LengthUTF16() {
  if (utf16Length < 0) ConvertUTF16();
  return utf16Length;
}

// --- rbPString

rbPString::rbPString(const char *s) : buffer(nullptr), length(0) {
  if (s == nullptr) return;
  Fill(reinterpret_cast<const uint8_t *>(s), uint32_t(strlen(s)));
}

rbPString::rbPString(REALstring s) : buffer(nullptr), length(0) {
  if (s == nullptr) return;
  rbData raw(s);
  // Fill copies the bytes, so raw may be released as soon as this constructor ends.
  Fill(raw.bytes, raw.length);
}

// Builds the count byte, the text and the zero after it. 300 bytes are cut to 255, the most a
// count byte can hold, in a block of 263. An empty string still gets a block, with count 0. If
// allocation fails, buffer stays null and length 0.
void rbPString::Fill(const uint8_t *bytes, uint32_t count) {
  uint32_t n = count > 255 ? 255 : count;
  auto *block = static_cast<uint8_t *>(AllocateClearMemory(int64_t(n) + 8));
  if (block == nullptr) return;
  length = int32_t(n);
  // bytes may be null when the count is 0, and memcpy must not be given a null pointer even then.
  // The text's terminating zero is not written here; it comes from the cleared block.
  if (n > 0) memcpy(block + 1, bytes, n);
  block[0] = uint8_t(n);
  buffer = block;
}

rbPString::~rbPString() {
  if (buffer != nullptr) {
    FreeMemoryNow(buffer);
    buffer = nullptr;
  }
}

// --- HFSUniStr255

bool FillHFSUniStr255(REALstring s, HFSUniStr255 &record) {
  rbText text(s);
  // Set before any return, so a false result leaves an empty record; the unicode array is then
  // untouched.
  record.length = 0;
  int32_t n = text.LengthUTF16();
  if (n <= 0) return false;
  // Longer names are cut to the 255 units the record can hold.
  if (n > 255) n = 255;
  record.length = uint16_t(n);
  memcpy(record.unicode, text.GetUTF16(), size_t(n) * 2);
  return true;
}

REALstring GetHFSUniStr255(const HFSUniStr255 &record) {
  if (record.length == 0) return nullptr;
  // The host wants the length in bytes, so 5 units are passed as 10.
  return REALBuildUnicodeString(record.unicode, int32_t(record.length) * 2, kREALEncodingUTF16);
}
