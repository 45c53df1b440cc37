// Whether a test program runs under user-mode emulation (qemu-user, as the ARM builds' tests do
// on an x86 machine), which lacks some of the kernel's services; tests that need one skip there.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zkt::test {

// User-mode emulators answer ENOSYS for the kernel's copy between address spaces, which every
// kernel this runs on otherwise has.
inline bool UnderEmulation() {
  static const bool emulated = [] {
    int from = 1, to = 0;
    iovec mine = {&to, sizeof to}, theirs = {&from, sizeof from};
    return process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0) < 0 && errno == ENOSYS;
  }();
  return emulated;
}

}  // namespace zkt::test

// Skips the test under user-mode emulation, saying what the emulator lacks. (Written as gtest
// writes its own, so that an else after it cannot be taken for its own.)
#define ZKT_SKIP_UNDER_EMULATION(lacking)  \
  if (!zkt::test::UnderEmulation()) {      \
  } else                                   \
    GTEST_SKIP() << "not under user-mode emulation, which lacks " << lacking
