// The checksum of the bytes of a string lent to the plug-in for reading: taken when it is first
// lent and compared when the loan ends, so it only has to catch a write, not withstand an
// attacker, and it runs at the speed of memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkthost {

// A Fletcher sum over 64-bit words in eight independent lanes (which the compiler spreads over
// vector registers), folded with the length: any change of one word changes it, and so does a
// change of the length or of the order of two words.
uint64_t byteSum(const unsigned char *bytes, size_t size);

}  // namespace zkthost
