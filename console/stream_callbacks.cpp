/*
 * Callbacks that report no input and all output as taken, so the calling library carries on, and
 * getters that give their addresses as 32-bit integers through one shared caching helper.
 */
#include "console/stream_callbacks.h"

#include "platform/code_stubs.h"

extern "C" {
int gsdll_stdin(void *, char *, int) { return 0; }
int gsdll_stdout(void *, const char *, int length) { return length; }
int gsdll_stderr(void *, const char *, int length) { return length; }
}

namespace {

// The addresses once made; two first calls on different threads find the same address.
int32_t _gsdll_stdin = 0;
int32_t _gsdll_stdout = 0;
int32_t _gsdll_stderr = 0;

template <typename Function>
int32_t AddressAsInteger(int32_t &cache, Function *function) {
  // Zero also means not made yet, so a failed attempt is repeated on the next call.
  if (cache == 0) cache = int32_t(reinterpret_cast<intptr_t>(LowAddressOfFunction(reinterpret_cast<void *>(function))));
  return cache;
}

}  // namespace

int32_t ReturnInPtr() { return AddressAsInteger(_gsdll_stdin, &gsdll_stdin); }
int32_t ReturnOutPtr() { return AddressAsInteger(_gsdll_stdout, &gsdll_stdout); }
int32_t ReturnErrPtr() { return AddressAsInteger(_gsdll_stderr, &gsdll_stderr); }
