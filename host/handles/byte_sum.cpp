#include "host/handles/byte_sum.h"

#include <cstring>

namespace zkthost {
namespace {

constexpr size_t kLanes = 8;

// One round: eight words, one to a lane.
inline void addRound(const uint64_t *words, uint64_t *first, uint64_t *second) {
  for (size_t lane = 0; lane < kLanes; ++lane) {
    first[lane] += words[lane];
    second[lane] += first[lane];
  }
}

// The finalizer of SplitMix64: a bijection whose every output bit depends on every input bit, so
// that changes of two lanes' sums at once do not cancel out in the fold.
inline uint64_t mixed(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// Four lanes side by side, in one vector register where the processor has 32-byte ones and in
// two 16-byte ones otherwise.
typedef uint64_t FourLanes __attribute__((vector_size(32)));

// The whole rounds of `bytes`, added into the lanes. The lanes live in registers for the length
// of the loop: summed in the arrays the rest of the function shares, they would be stored back
// on every round, which costs more than reading the bytes.
[[gnu::always_inline]] inline size_t addWholeRoundsIn(const unsigned char *bytes, size_t size, uint64_t *first,
                                                      uint64_t *second) {
  FourLanes f0, f1, s0, s1;
  memcpy(&f0, first, sizeof f0);
  memcpy(&f1, first + 4, sizeof f1);
  memcpy(&s0, second, sizeof s0);
  memcpy(&s1, second + 4, sizeof s1);
  size_t i = 0;
  for (; i + sizeof(uint64_t) * kLanes <= size; i += sizeof(uint64_t) * kLanes) {
    FourLanes w0, w1;
    memcpy(&w0, bytes + i, sizeof w0);
    memcpy(&w1, bytes + i + sizeof w0, sizeof w1);
    f0 += w0;
    f1 += w1;
    s0 += f0;
    s1 += f1;
  }
  memcpy(first, &f0, sizeof f0);
  memcpy(first + 4, &f1, sizeof f1);
  memcpy(second, &s0, sizeof s0);
  memcpy(second + 4, &s1, sizeof s1);
  return i;
}

size_t addWholeRoundsNarrow(const unsigned char *bytes, size_t size, uint64_t *first, uint64_t *second) {
  return addWholeRoundsIn(bytes, size, first, second);
}

#if defined(__x86_64__) || defined(__i386__)
// With AVX2 the eight lanes of each sum take two registers instead of four, which halves the
// additions and, on a 32-bit build (eight vector registers), keeps them all in registers: there
// the 16-byte form spills and takes three times a memcpy. Chosen once, from what the processor
// and the system's saved register state allow.
__attribute__((target("avx2"))) size_t addWholeRoundsWide(const unsigned char *bytes, size_t size, uint64_t *first,
                                                          uint64_t *second) {
  return addWholeRoundsIn(bytes, size, first, second);
}

size_t addWholeRounds(const unsigned char *bytes, size_t size, uint64_t *first, uint64_t *second) {
  static const auto chosen = __builtin_cpu_supports("avx2") ? &addWholeRoundsWide : &addWholeRoundsNarrow;
  return chosen(bytes, size, first, second);
}
#else
size_t addWholeRounds(const unsigned char *bytes, size_t size, uint64_t *first, uint64_t *second) {
  return addWholeRoundsNarrow(bytes, size, first, second);
}
#endif

}  // namespace

uint64_t byteSum(const unsigned char *bytes, size_t size) {
  uint64_t first[kLanes] = {}, second[kLanes] = {};
  size_t i = addWholeRounds(bytes, size, first, second);
  // The last bytes, fewer than a round, as one more round with zero bytes after them.
  if (i < size) {
    uint64_t words[kLanes] = {};
    memcpy(words, bytes + i, size - i);
    addRound(words, first, second);
  }
  uint64_t sum = mixed(uint64_t(size));
  for (size_t lane = 0; lane < kLanes; ++lane) {
    sum = mixed(sum ^ first[lane]);
    sum = mixed(sum ^ second[lane]);
  }
  return sum;
}

}  // namespace zkthost
