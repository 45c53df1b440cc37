// Global methods on strings and memory blocks: a case-insensitive hash, a byte-wise exclusive-or,
// four-character codes, encoding tags, clones and conversions between strings and memory blocks.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

uint32_t GetHash32(REALstring s);
REALstring BitwiseXORString(REALstring s, int32_t v);
REALstring StringFromOSType(int32_t value);
int32_t OSTypeFromString(REALstring str);
uint32_t getStringEncoding(REALstring s);
void setStringEncoding(REALstring s, uint32_t encoding);
REALstring CloneString(REALstring s);
REALmemoryBlock StringToMemoryBlockZKT(REALstring s);
REALstring MemoryBlockToString1(REALmemoryBlock block);
REALstring MemoryBlockToString2(REALmemoryBlock block, int32_t len);
REALmemoryBlock CloneMemoryBlock1(REALmemoryBlock block);
REALmemoryBlock CloneMemoryBlock2(REALmemoryBlock block, int32_t len);

// Whether BitwiseXORString combines 32 bytes per instruction (on processors with AVX2 that the
// system supports), as chosen on its first use.
bool XorUsesWideVectors();

// Four bytes of the code, most significant first, tagged ASCII or Mac Roman by their values.
REALstring REALBuildOSTypeString(int32_t value);
// The first four bytes of the Mac Roman form, padded with spaces.
int32_t REALstringToOSType(REALstring str);
