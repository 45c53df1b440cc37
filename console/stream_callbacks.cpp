#include "console/stream_callbacks.h"

#include <atomic>

#include "platform/code_stubs.h"

extern "C" {
int gsdll_stdin(void *, char *, int) { return 0; }
int gsdll_stdout(void *, const char *, int length) { return length; }
int gsdll_stderr(void *, const char *, int length) { return length; }
}

namespace {

// The addresses once made. Two first calls on different threads may both ask the platform, which
// gives them the same address, so either store is right; the atomics keep the two from racing.
std::atomic<int32_t> _gsdll_stdin{0};
std::atomic<int32_t> _gsdll_stdout{0};
std::atomic<int32_t> _gsdll_stderr{0};

template <typename Function>
int32_t AddressAsInteger(std::atomic<int32_t> &cache, Function *function) {
  int32_t address = cache.load(std::memory_order_relaxed);
  if (address == 0) {
    address = int32_t(reinterpret_cast<intptr_t>(LowAddressOfFunction(reinterpret_cast<void *>(function))));
    cache.store(address, std::memory_order_relaxed);
  }
  return address;
}

}  // namespace

int32_t ReturnInPtr() { return AddressAsInteger(_gsdll_stdin, &gsdll_stdin); }
int32_t ReturnOutPtr() { return AddressAsInteger(_gsdll_stdout, &gsdll_stdout); }
int32_t ReturnErrPtr() { return AddressAsInteger(_gsdll_stderr, &gsdll_stderr); }
