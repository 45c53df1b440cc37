// Short-lived views of host strings, made on the stack for one host call: the bytes as stored
// (rbData), the text as Mac Roman, UTF-8 and UTF-16 (rbText, each form made on first request),
// a Pascal string copy (rbPString), and the platform's HFSUniStr255 name record. No view raises
// an exception: every failure reads as an empty form.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

struct HFSUniStr255;

// Read-only buffers standing for an empty form, so a made form's pointer is never null.
extern const uint8_t EmptyBufferUInt8[4];
extern const uint16_t EmptyBufferUInt16[4];

// The bytes of a string as stored. `bytes` is null when there is nothing to read.
class rbData {
 public:
  explicit rbData(REALstring s);
  ~rbData();
  rbData(const rbData &) = delete;
  rbData &operator=(const rbData &) = delete;

  REALstringData stringData;
  bool stringDataFilled;
  const uint8_t *bytes;
  uint32_t length;
  REALstring lockedString;
};

// The text of a string as Mac Roman, UTF-8 and UTF-16 (without a leading byte-order mark). The
// 8-bit forms are followed by a zero byte. Pointers stay valid until the view is destroyed.
class rbText {
 public:
  explicit rbText(REALstring s);
  ~rbText() { Destroy(); }
  // Releases what the view holds and leaves the empty view, which calls the host no more.
  void Destroy();
  rbText(const rbText &) = delete;
  rbText &operator=(const rbText &) = delete;

  const uint8_t *GetMacRoman();
  int32_t LengthMacRoman();
  const uint8_t *GetUTF8();
  int32_t LengthUTF8();
  const uint16_t *GetUTF16();
  int32_t LengthUTF16();
  void ConvertUTF16();

 private:
  void MakeEmpty();
  void Convert8(uint32_t encoding, REALstring &converted, int32_t &length, const uint8_t *&text,
                REALstringData &data, bool &filled);

  REALstring source;
  REALstring macRomanString, utf8String, utf16String;
  int32_t macRomanLength, utf8Length, utf16Length;
  const uint8_t *macRomanText, *utf8Text;
  const uint16_t *utf16Text;
  REALstringData macRomanData, utf8Data, utf16Data;
  bool macRomanDataFilled, utf8DataFilled, utf16DataFilled;
};

// A count byte and up to 255 bytes, zero-terminated after the text, for platform calls that
// take Pascal strings. `buffer` is null when there is no text.
class rbPString {
 public:
  explicit rbPString(const char *s);
  explicit rbPString(REALstring s);
  ~rbPString();
  rbPString(const rbPString &) = delete;
  rbPString &operator=(const rbPString &) = delete;

  uint8_t *buffer;
  int32_t length;

 private:
  void Fill(const uint8_t *bytes, uint32_t count);
};

// Copies up to 255 UTF-16 units of `s` into the record; true when at least one was copied.
bool FillHFSUniStr255(REALstring s, HFSUniStr255 &record);
// A UTF-8 host string of the record's units, or nil for an empty record.
REALstring GetHFSUniStr255(const HFSUniStr255 &record);
