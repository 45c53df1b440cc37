// Function addresses that fit the host's 32-bit Integer on a system whose code addresses are
// wider: a small piece of code mapped in the lowest 2 GiB that jumps on to the function, so its
// address reads the same as a signed and as an unsigned 32-bit number.
#ifndef ZKT_PLATFORM_CODE_STUBS_H
#define ZKT_PLATFORM_CODE_STUBS_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

// An address that fits 32 bits at which calling reaches `function` with the caller's arguments
// and returns its result. Where addresses are 32 bits wide it is the function's own. Where they
// are wider it lies below 2 GiB: the function's own when that low, else a stub made on first
// request, written and then made read-and-execute only, and kept for the life of the process.
// The same function always gives the same address. Null when no memory that low can be had, or
// for a null function.
ZKT_EXPORT void *LowAddressOfFunction(void *function);

ZKT_EXTERN_C_END

#endif
