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

}  // namespace

uint64_t byteSum(const unsigned char *bytes, size_t size) {
  uint64_t first[kLanes] = {}, second[kLanes] = {};
  size_t i = 0;
  for (; i + sizeof(uint64_t) * kLanes <= size; i += sizeof(uint64_t) * kLanes) {
    uint64_t words[kLanes];
    memcpy(words, bytes + i, sizeof words);
    addRound(words, first, second);
  }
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
