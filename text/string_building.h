// Making host strings from text the plug-in produces itself: a growable byte buffer finished
// into one host string, and the conversion of a platform string into a UTF-8 host string.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"
#include "platform/cf_string.h"
#include "platform/mac_types.h"

// A growable buffer collecting bytes piece by piece. Every successful InitUTF8 is followed by a
// Finish, the only operation that releases the block.
struct AsciiStringHandle {
  Handle handle;
  int32_t usedBytes;
  int32_t capacityBytes;
  uint32_t encoding;
};

bool InitUTF8(AsciiStringHandle &buffer, int32_t capacity);
void AddBinary(AsciiStringHandle &buffer, const void *bytes, int32_t count);
void AddString(AsciiStringHandle &buffer, const char *text);
// The collected bytes as a new host string (one reference for the caller), or nil; closes the buffer.
REALstring Finish(AsciiStringHandle &buffer);

// A new UTF-8 host string of the platform string (which stays the caller's), or nil.
REALstring CFString2RBString(CFStringRef text);
