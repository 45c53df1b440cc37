#include "methods/string_methods.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "text/text_views.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)
// True when the processor has AVX2 and the system saves the 32-byte registers across task
// switches (OSXSAVE set, and XCR0 enabling both the SSE and the AVX state).
bool HasUsableAvx2() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  uint32_t enabledLow, enabledHigh;
  __asm__("xgetbv" : "=a"(enabledLow), "=d"(enabledHigh) : "c"(0));
  if ((enabledLow & 6) != 6) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

// Asked on the first call that needs it rather than when the module is loaded, so that loading
// asks the processor nothing.
bool Avx2Usable() {
  static const bool usable = HasUsableAvx2();
  return usable;
}
#endif

// Folds that many locales share, for half the byte values each, laid out as a fold table holds
// them: the C locale's for ASCII (A to Z to their small letters, every other byte to itself), no
// change above 0x7F (the C locale, and every UTF-8 locale, whose characters there are not single
// bytes), and ISO 8859-1's above 0x7F (C0 to DE but D7 to their small letters, E0 to FE).
typedef std::array<uint32_t, 128> HalfFold;

// The fold of the 128 byte values from `from` that takes `capitals` to `last`, all but `skipped`,
// to their small letters 0x20 above and leaves every other byte unchanged.
constexpr HalfFold MakeHalfFold(uint32_t from, uint32_t capitals, uint32_t last, uint32_t skipped) {
  HalfFold fold{};
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t b = from + i;
    fold[i] = b >= capitals && b <= last && b != skipped ? b + 0x20 : b;
  }
  return fold;
}
constexpr uint32_t kNoByte = 0x100;
constexpr HalfFold kPlainAsciiFold = MakeHalfFold(0, 'A', 'Z', kNoByte);
constexpr HalfFold kUnchangedHighFold = MakeHalfFold(0x80, kNoByte, kNoByte, kNoByte);
constexpr HalfFold kLatin1HighFold = MakeHalfFold(0x80, 0xC0, 0xDE, 0xD7);

#if defined(__x86_64__) || defined(__i386__)
// Whether the 128 entries at `entries` are those of `half`: all compared, eight at a time, with
// the differences gathered and tested once. Cheaper than the C library's memcmp, which tests
// for a first difference after every few entries, and on the 32-bit system uses no 32-byte
// registers.
__attribute__((target("avx2"))) bool SameEntriesWide(const void *entries, const HalfFold &half) {
  __m256i differ = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (size_t i = 0; i < half.size(); i += 8) {
    const __m256i mine = _mm256_loadu_si256(static_cast<const __m256i *>(entries) + i / 8);
    const __m256i theirs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(half.data() + i));
    differ = _mm256_or_si256(differ, _mm256_xor_si256(mine, theirs));
  }
  return _mm256_testz_si256(differ, differ) != 0;
}
#endif

// The case fold of the process's locale for the 256 byte values, exactly as its tolower gives
// it, taken once for a whole hash rather than by a library call per byte.
class ByteFold {
 public:
  // True when the fold of the 128 byte values from `from` (0 or 128) is `half`.
  bool Folds(uint32_t from, const HalfFold &half) const {
    static_assert(sizeof table_[0] == sizeof half[0]);
#if defined(__x86_64__) || defined(__i386__)
    if (Avx2Usable()) return SameEntriesWide(table_ + from, half);
#endif
    return memcmp(table_ + from, half.data(), sizeof half) == 0;
  }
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

// Sixteen bytes, which the compiler handles as one SSE2 register on both word sizes here.
typedef uint8_t SixteenBytes __attribute__((vector_size(16)));
typedef int8_t SixteenSignedBytes __attribute__((vector_size(16)));

SixteenBytes EveryByte(uint8_t b) { return SixteenBytes{} + b; }

// 0xFF in each byte from `low` to `high` (no more than 127 values apart), 0 in the others: the
// bytes are moved so that `low` becomes the least signed byte, and compared as signed bytes.
SixteenBytes Within(SixteenBytes bytes, uint8_t low, uint8_t high) {
  const SixteenSignedBytes moved = SixteenSignedBytes(bytes + EveryByte(uint8_t(0x80 - low)));
  return SixteenBytes(moved < SixteenSignedBytes(EveryByte(uint8_t(0x80 + high - low + 1))));
}

typedef uint16_t EightPairs __attribute__((vector_size(16)));
typedef uint64_t TwoHalves __attribute__((vector_size(16)));

// Bytes j, j + 8, j + 16 and j + 24 side by side, for j from 0 to 3 (or 4 to 7 for the `later`
// columns), where front holds bytes 0 to 15 and back 16 to 31: each vector's two rows of eight
// interleaved byte by byte, then the two vectors pair by pair. Written as shuffles that SSE2 has
// single instructions for, in the form both GCC and clang take.
SixteenBytes ByteColumns(SixteenBytes front, SixteenBytes back, bool later) {
  auto rows = [](SixteenBytes v) {
    const SixteenBytes swapped = SixteenBytes(__builtin_shufflevector(TwoHalves(v), TwoHalves(v), 1, 0));
    return EightPairs(
        __builtin_shufflevector(v, swapped, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
  };
  const EightPairs f = rows(front), b = rows(back);
  return SixteenBytes(later ? __builtin_shufflevector(f, b, 4, 12, 5, 13, 6, 14, 7, 15)
                            : __builtin_shufflevector(f, b, 0, 8, 1, 9, 2, 10, 3, 11));
}

// The hash of n (1 to 255) bytes when the locale folds them as one of the folds above, or false.
// After n steps, the byte at position p has been rotated by 3 (n - 1 - p) mod 32, which repeats
// every 32 positions counted from the end: so the bytes are taken in 32-byte blocks that end
// where the text ends (the first one filled up in front with zeros) and combined byte by byte,
// sixteen at a time. Each of those folds gains bit 5 or leaves the byte unchanged, so the folded
// bytes combine to the combined bytes with bit 5 flipped where an odd number of them fold.
// Within the 32 combined bytes, those at j, j + 8, j + 16 and j + 24 are rotated by r, r + 8,
// r + 16 and r + 24: packed into one word, least significant first, they take one rotation by r,
// and eight rotations finish the hash.
bool HashInSharedFold(const uint8_t *bytes, uint32_t n, const ByteFold &fold, uint32_t &hash) {
  if (!fold.Folds(0, kPlainAsciiFold)) return false;
  const uint32_t lead = (32 - n % 32) % 32;
  alignas(16) uint8_t first[32] = {};
  memcpy(first + lead, bytes, 32 - lead);
  const uint8_t *rest = bytes + (32 - lead);
  const uint32_t count = (n + lead) / 32;
  auto sixteen = [&](uint32_t block, uint32_t half) {
    SixteenBytes b;
    memcpy(&b, block == 0 ? first + 16 * half : rest + 32 * (block - 1) + 16 * half, 16);
    return b;
  };
  SixteenBytes combined[2] = {}, flips[2] = {}, seen = {};
  // One half at a time, which leaves the 32-bit build's eight vector registers enough.
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t block = 0; block < count; ++block) {
      const SixteenBytes b = sixteen(block, half);
      seen |= b;
      combined[half] ^= b;
      flips[half] ^= Within(b, 'A', 'Z');
    }
  }
  uint64_t seenWords[2];
  memcpy(seenWords, &seen, 16);
  if (((seenWords[0] | seenWords[1]) & 0x8080808080808080u) != 0 && !fold.Folds(128, kUnchangedHighFold)) {
    if (!fold.Folds(128, kLatin1HighFold)) return false;
    for (uint32_t half = 0; half < 2; ++half) {
      for (uint32_t block = 0; block < count; ++block) {
        const SixteenBytes b = sixteen(block, half);
        flips[half] ^= Within(b, 0xC0, 0xDE) & ~SixteenBytes(b == EveryByte(0xD7));
      }
    }
  }
  const SixteenBytes front = combined[0] ^ (flips[0] & EveryByte(0x20));
  const SixteenBytes back = combined[1] ^ (flips[1] & EveryByte(0x20));
  const SixteenBytes low = ByteColumns(front, back, false), high = ByteColumns(front, back, true);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are read least significant byte first");
  uint32_t words[8];
  memcpy(words, &low, 16);
  memcpy(words + 4, &high, 16);
  uint32_t h = RotateLeft(n + 1, (3 * n) % 32);
#pragma GCC unroll 8
  for (uint32_t j = 0; j < 8; ++j) h ^= RotateLeft(words[j], (3 * (31 - j)) % 32);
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
  uint32_t shared;
  if (HashInSharedFold(bytes, n, fold, shared)) return shared;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) h = HashEightBytes(h, bytes + i, fold);
  for (; i < n; ++i) h = RotateLeft(h, 3) ^ fold(bytes[i]);
  return h;
}

namespace {
// The two runs never overlap, which lets the compiler combine many words per instruction.
inline __attribute__((always_inline)) void XorWordsLoop(uint8_t *__restrict to, const uint8_t *__restrict from,
                                                         size_t words, uint32_t mask) {
#pragma GCC unroll 8
  for (size_t i = 0; i < words; ++i) {
    uint32_t word;
    memcpy(&word, from + 4 * i, 4);
    word ^= mask;
    memcpy(to + 4 * i, &word, 4);
  }
}

typedef void (*XorWordsFunction)(uint8_t *__restrict, const uint8_t *__restrict, size_t, uint32_t);

void XorWordsNarrow(uint8_t *__restrict to, const uint8_t *__restrict from, size_t words, uint32_t mask) {
  XorWordsLoop(to, from, words, mask);
}

#if defined(__x86_64__) || defined(__i386__)
// With 32-byte vectors: 16-byte ones leave this loop some 7% slower than the C library's copy of
// the same bytes.
__attribute__((target("avx2"))) void XorWordsWide(uint8_t *__restrict to, const uint8_t *__restrict from,
                                                  size_t words, uint32_t mask) {
  XorWordsLoop(to, from, words, mask);
}

#endif

// The version of the word loop for this processor.
XorWordsFunction ChosenXorWords() {
#if defined(__x86_64__) || defined(__i386__)
  static const XorWordsFunction chosen = Avx2Usable() ? XorWordsWide : XorWordsNarrow;
  return chosen;
#else
  return XorWordsNarrow;
#endif
}
}  // namespace

bool XorUsesWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  return ChosenXorWords() == XorWordsWide;
#else
  return false;
#endif
}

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
  ChosenXorWords()(work + head, bytes.bytes + head, words, mask);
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
