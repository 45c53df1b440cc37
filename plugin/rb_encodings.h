// The text-encoding numbers the host tags its strings with (the platform's CFStringEncoding).
#pragma once

#include <cstdint>

inline constexpr uint32_t kREALEncodingMacRoman = 0x00000000;
inline constexpr uint32_t kREALEncodingUTF16 = 0x00000100;  // machine byte order
inline constexpr uint32_t kREALEncodingASCII = 0x00000600;
inline constexpr uint32_t kREALEncodingUTF8 = 0x08000100;
inline constexpr uint32_t kREALEncodingUTF32 = 0x0C000100;  // machine byte order
// As a tag: bytes without a known encoding. As a read request: the bytes as stored.
inline constexpr uint32_t kREALEncodingNone = 0x0000FFFF;
