// Function addresses below 2 GiB: the stub reaches the function with every argument and its
// result intact, one stub per function, in memory that can be run but not written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/code_stubs.h"

namespace {

constexpr uintptr_t kTwoGiB = uintptr_t(1) << 31;

// Arguments in every kind of register and on the stack, and a floating-point result.
double Mix(int a, long b, double c, const char *d, float e, long f, long g, long h, double i, int j) {
  return a + b * 10.0 + c + double(strlen(d)) + e + f * 100.0 + g * 1000.0 + h * 10000.0 + i + j * 1e6;
}
long Other(long x) { return x * 3; }

// The permissions of the mapping that holds `address`, as /proc/self/maps writes them.
std::string Permissions(const void *address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto where = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const auto dash = range.find('-');
    const uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (where >= from && where < to) return perms;
  }
  return "";
}

TEST(CodeStubs, StubReachesTheFunctionWithItsArgumentsAndResult) {
  void *low = LowAddressOfFunction(reinterpret_cast<void *>(&Mix));
  ASSERT_NE(low, nullptr);
  if (sizeof(void *) == sizeof(uint32_t)) {
    // Every code address fits the host's 32-bit Integer: the function's own comes back.
    EXPECT_EQ(low, reinterpret_cast<void *>(&Mix));
    return;
  }
  EXPECT_LT(reinterpret_cast<uintptr_t>(low), kTwoGiB);
  ASSERT_GE(reinterpret_cast<uintptr_t>(&Mix), kTwoGiB) << "this test needs a function above 2 GiB";
  EXPECT_NE(low, reinterpret_cast<void *>(&Mix));

  // As a caller that holds only the 32-bit number would call it.
  const int32_t asInteger = int32_t(reinterpret_cast<intptr_t>(low));
  EXPECT_GT(asInteger, 0);
  auto viaStub = reinterpret_cast<decltype(&Mix)>(intptr_t(asInteger));
  EXPECT_EQ(viaStub(1, 2, 0.5, "four", 0.25f, 3, 4, 5, 0.125, 7), Mix(1, 2, 0.5, "four", 0.25f, 3, 4, 5, 0.125, 7));
  EXPECT_EQ(viaStub(-1, -2, -0.5, "", -0.25f, -3, -4, -5, -0.125, -7), Mix(-1, -2, -0.5, "", -0.25f, -3, -4, -5, -0.125, -7));
}

TEST(CodeStubs, OneStubPerFunctionForTheLifeOfTheProcess) {
  void *mix = LowAddressOfFunction(reinterpret_cast<void *>(&Mix));
  void *other = LowAddressOfFunction(reinterpret_cast<void *>(&Other));
  ASSERT_NE(mix, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(mix, other);
  EXPECT_EQ(LowAddressOfFunction(reinterpret_cast<void *>(&Mix)), mix);
  EXPECT_EQ(reinterpret_cast<long (*)(long)>(other)(14), 42);
  EXPECT_EQ(LowAddressOfFunction(nullptr), nullptr);
}

TEST(CodeStubs, StubCanBeRunButNotWritten) {
  void *low = LowAddressOfFunction(reinterpret_cast<void *>(&Other));
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(Permissions(low).substr(0, 3), "r-x");
  EXPECT_DEATH(*static_cast<volatile unsigned char *>(low) = 0xC3, "");
}

}  // namespace
