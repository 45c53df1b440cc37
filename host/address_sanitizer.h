// ZKT_ADDRESS_SANITIZER is defined when the code is built with the address sanitizer, as GCC
// (__SANITIZE_ADDRESS__) and clang (__has_feature) each tell it; the record heap then poisons
// what no record owns, and the checks that rely on the sanitizer are built.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZKT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZKT_ADDRESS_SANITIZER 1
#endif
#endif
