#include "methods/string_methods.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "text/text_views.h"

namespace {

// The C locale's fold of the 128 ASCII bytes, laid out as a fold table holds it.
constexpr std::array<uint32_t, 128> kPlainAsciiFold = [] {
  std::array<uint32_t, 128> fold{};
  for (uint32_t b = 0; b < 128; ++b) fold[b] = b - 'A' < 26 ? b + 32 : b;
  return fold;
}();

// The case fold of the process's locale for the 256 byte values, exactly as its tolower gives
// it, taken once for a whole hash rather than by a library call per byte.
class ByteFold {
 public:
  // True when the locale folds the 128 ASCII bytes as the C locale does: A to Z to their small
  // letters, every other byte to itself.
  bool FoldsAsciiPlainly() const { return memcmp(table_, kPlainAsciiFold.data(), sizeof kPlainAsciiFold) == 0; }
#if defined(__GLIBC__)
  // The table that glibc's own tolower reads, for the calling thread's locale.
  ByteFold() : table_(*__ctype_tolower_loc()) {}
  uint32_t operator()(uint8_t b) const { return uint32_t(table_[b]); }

 private:
  const int32_t *table_;
#else
  ByteFold() {
    for (int b = 0; b < 256; ++b) table_[b] = uint32_t(tolower(b));
  }
  uint32_t operator()(uint8_t b) const { return table_[b]; }

 private:
  uint32_t table_[256];
#endif
};

uint32_t RotateLeft(uint32_t x, unsigned bits) { return (x << bits) | (x >> ((32 - bits) & 31)); }

// Eight steps of h = rotl(h, 3) ^ fold(b) at once. Rotation distributes over the exclusive-or,
// so eight steps give rotl(h, 24) ^ rotl(fold(b0), 21) ^ ... ^ rotl(fold(b6), 3) ^ fold(b7): the
// eight terms do not wait for each other, and the chain through h is one step per eight bytes.
uint32_t HashEightBytes(uint32_t h, const uint8_t *b, const ByteFold &fold) {
  const uint32_t early = RotateLeft(fold(b[0]), 21) ^ RotateLeft(fold(b[1]), 18) ^ RotateLeft(fold(b[2]), 15) ^
                         RotateLeft(fold(b[3]), 12);
  const uint32_t late =
      RotateLeft(fold(b[4]), 9) ^ RotateLeft(fold(b[5]), 6) ^ RotateLeft(fold(b[6]), 3) ^ fold(b[7]);
  return RotateLeft(h, 24) ^ early ^ late;
}

constexpr uint64_t kEveryByte = 0x0101010101010101u;

// Sixteen bytes as two 64-bit words, which the compiler handles as one vector register where
// the processor has them (SSE2 on both word sizes here).
typedef uint64_t SixteenBytes __attribute__((vector_size(16)));

// The bytes of `bytes` folded as the C locale folds ASCII: A to Z gain bit 5. Exact only when
// every byte is below 0x80, so that no sum below carries into the next byte.
SixteenBytes FoldPlainAscii(SixteenBytes bytes) {
  const SixteenBytes fromA = bytes + kEveryByte * (0x80 - 'A');     // bit 7 set from A on
  const SixteenBytes pastZ = bytes + kEveryByte * (0x80 - 'Z' - 1);  // bit 7 set past Z
  return bytes | ((fromA & ~pastZ & (kEveryByte * 0x80)) >> 2);
}

// The hash of n (1 to 255) ASCII bytes under the C locale's fold, or false when a byte is 0x80
// or above. After n steps, the byte at position p has been rotated by 3 (n - 1 - p) mod 32,
// which repeats every 32 positions counted from the end: so the bytes are laid out in 32-byte
// blocks that end where the text ends, folded and combined byte by byte sixteen at a time, and
// each of the 32 combined bytes is rotated once.
bool HashPlainAscii(const uint8_t *bytes, uint32_t n, uint32_t &hash) {
  uint8_t blocks[256];
  const uint32_t count = (n + 31) / 32;
  const uint32_t lead = 32 * count - n;
  memset(blocks, 0, 32);
  memcpy(blocks + lead, bytes, n);
  SixteenBytes front = {0, 0}, back = {0, 0}, seen = {0, 0};
  for (uint32_t block = 0; block < count; ++block) {
    SixteenBytes first, second;
    memcpy(&first, blocks + 32 * block, 16);
    memcpy(&second, blocks + 32 * block + 16, 16);
    seen |= first | second;
    front ^= FoldPlainAscii(first);
    back ^= FoldPlainAscii(second);
  }
  if (((seen[0] | seen[1]) & (kEveryByte * 0x80)) != 0) return false;
  uint8_t lanes[32];
  memcpy(lanes, &front, 16);
  memcpy(lanes + 16, &back, 16);
  uint32_t h = RotateLeft(n + 1, (3 * n) % 32);
#pragma GCC unroll 32
  for (uint32_t j = 0; j < 32; ++j) h ^= RotateLeft(lanes[j], (3 * (31 - j)) % 32);
  hash = h;
  return true;
}

}  // namespace

// The bytes are read where the view holds them: the first 255, as a Pascal-string copy would
// hold them, without making the copy.
uint32_t GetHash32(REALstring s) {
  rbData view(s);
  const uint32_t n = view.bytes != nullptr ? std::min<uint32_t>(view.length, 255) : 0;
  uint32_t h = n + 1;
  if (n == 0) return h;
  const ByteFold fold;
  const uint8_t *bytes = view.bytes;
  uint32_t plain;
  if (HashPlainAscii(bytes, n, plain) && fold.FoldsAsciiPlainly()) return plain;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) h = HashEightBytes(h, bytes + i, fold);
  for (; i < n; ++i) h = RotateLeft(h, 3) ^ fold(bytes[i]);
  return h;
}

namespace {
// Where the loader picks among versions of a function when the module is loaded, processors
// with 32-byte vectors get a version that uses them: 16-byte vectors leave this loop some 7%
// slower than the C library's copy of the same bytes.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__ELF__) && defined(__GNUC__)
#define ZKT_WIDE_VECTOR_VERSION __attribute__((target_clones("avx2", "default")))
#else
#define ZKT_WIDE_VECTOR_VERSION
#endif

// The two runs never overlap, which lets the compiler combine many words per instruction.
ZKT_WIDE_VECTOR_VERSION
void XorWords(uint8_t *__restrict to, const uint8_t *__restrict from, size_t words, uint32_t mask) {
#pragma GCC unroll 8
  for (size_t i = 0; i < words; ++i) {
    uint32_t word;
    memcpy(&word, from + 4 * i, 4);
    word ^= mask;
    memcpy(to + 4 * i, &word, 4);
  }
}
}  // namespace

REALstring BitwiseXORString(REALstring s, int32_t v) {
  rbData bytes(s);
  if (bytes.bytes == nullptr || bytes.length == 0) return nullptr;
  // The copy starts at the same place within 16 bytes as the text, so that the word loop reads
  // and writes whole aligned words on both sides.
  const uint32_t skew = uint32_t(reinterpret_cast<uintptr_t>(bytes.bytes) & 15);
  auto *block = static_cast<uint8_t *>(AllocateMemory(int64_t(bytes.length) + 16));
  if (block == nullptr) return nullptr;
  uint8_t *work = block + skew;
  const uint8_t k = uint8_t(v & 0xFF);
  const uint32_t mask = uint32_t(k) * 0x01010101u;
  // Every byte is the same k, so the words may start anywhere: the bytes before the first
  // aligned one and those after the last whole word are combined one at a time.
  const uint32_t head = std::min(bytes.length, (16 - skew) & 15);
  const uint32_t words = (bytes.length - head) / 4;
  for (uint32_t i = 0; i < head; ++i) work[i] = bytes.bytes[i] ^ k;
  XorWords(work + head, bytes.bytes + head, words, mask);
  for (uint32_t i = head + 4 * words; i < bytes.length; ++i) work[i] = bytes.bytes[i] ^ k;
  REALstring result = REALBuildUnicodeString(work, int32_t(bytes.length), kREALEncodingNone);
  FreeMemoryNow(block);
  return result;
}

REALstring REALBuildOSTypeString(int32_t value) {
  const uint32_t code = uint32_t(value);
  const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  REALstring s = originalREALBuildString(bytes, 4);
  if (s == nullptr) return nullptr;
  bool ascii = (code & 0x80808080u) == 0;
  REALSetStringEncoding(s, ascii ? kREALEncodingASCII : kREALEncodingMacRoman);
  return s;
}

REALstring StringFromOSType(int32_t value) { return REALBuildOSTypeString(value); }

int32_t REALstringToOSType(REALstring str) {
  rbText text(str);
  const uint8_t *bytes = text.GetMacRoman();
  int32_t n = text.LengthMacRoman();
  uint32_t code = 0x20202020u;
  for (int32_t i = 0; i < n && i < 4; ++i) {
    int shift = 24 - 8 * i;
    code = (code & ~(0xFFu << shift)) | (uint32_t(bytes[i]) << shift);
  }
  return int32_t(code);
}

int32_t OSTypeFromString(REALstring str) { return REALstringToOSType(str); }

uint32_t getStringEncoding(REALstring s) { return REALGetStringEncoding(s); }

void setStringEncoding(REALstring s, uint32_t encoding) { REALSetStringEncoding(s, encoding); }

REALstring CloneString(REALstring s) {
  if (s == nullptr) return nullptr;
  rbData bytes(s);
  uint32_t tag = REALGetStringEncoding(s);
  return REALBuildUnicodeString(bytes.bytes, int32_t(bytes.length), tag);
}

REALmemoryBlock StringToMemoryBlockZKT(REALstring s) {
  if (s == nullptr) return nullptr;
  rbData bytes(s);
  return REALBuildMemoryblock(bytes.bytes, int32_t(bytes.length));
}

REALstring MemoryBlockToString1(REALmemoryBlock block) {
  if (block == nullptr) return nullptr;
  return REALBuildUnicodeString(REALMemoryBlockGetPtr(block), REALMemoryBlockGetSize(block), kREALEncodingNone);
}

namespace {
// No more than the block holds is read, whatever length the caller asks for, when the host says
// how much it holds; a host that cannot say leaves the caller's length to be trusted.
int32_t ReadableLength(REALmemoryBlock block, int32_t len) {
  bool reported = false;
  int32_t size = REALMemoryBlockGetSize(block, &reported);
  return reported && size < len ? size : len;
}
}  // namespace

REALstring MemoryBlockToString2(REALmemoryBlock block, int32_t len) {
  if (block == nullptr || len <= 0) return nullptr;
  return REALBuildUnicodeString(REALMemoryBlockGetPtr(block), ReadableLength(block, len), kREALEncodingNone);
}

REALmemoryBlock CloneMemoryBlock1(REALmemoryBlock block) {
  if (block == nullptr) return nullptr;
  const void *from = REALMemoryBlockGetPtr(block);
  int32_t size = REALMemoryBlockGetSize(block);
  if (size < 0) return nullptr;
  REALmemoryBlock clone = REALNewMemoryBlock(size);
  if (clone == nullptr) return nullptr;
  void *to = REALMemoryBlockGetPtr(clone);
  if (from != nullptr && to != nullptr && size > 0) memcpy(to, from, size_t(size));
  return clone;
}

REALmemoryBlock CloneMemoryBlock2(REALmemoryBlock block, int32_t len) {
  if (block == nullptr || len < 0) return nullptr;
  REALmemoryBlock clone = REALNewMemoryBlock(len);
  if (clone == nullptr) return nullptr;
  const void *from = REALMemoryBlockGetPtr(block);
  void *to = REALMemoryBlockGetPtr(clone);
  if (from != nullptr && to != nullptr && len > 0) {
    // Past the source's end the clone holds zeros.
    int32_t readable = ReadableLength(block, len);
    if (readable < 0) readable = 0;
    memcpy(to, from, size_t(readable));
    memset(static_cast<uint8_t *>(to) + readable, 0, size_t(len - readable));
  }
  return clone;
}
