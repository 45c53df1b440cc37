// What a C library receives when script code passes a stream callback's Integer on as an address.
#pragma once

#include <cstdint>

namespace zkt::test {

using InputCallback = int (*)(void *, char *, int);
using OutputCallback = int (*)(void *, const char *, int);

template <typename Callback>
Callback AsCallback(int64_t integer) {
  return reinterpret_cast<Callback>(static_cast<uintptr_t>(static_cast<uint32_t>(integer)));
}

}  // namespace zkt::test
