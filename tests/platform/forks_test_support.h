// What the fork tests share: a fixture that checks no path or descriptor is left open, and an
// exclusive open of a data fork closed again at once.
#ifndef ZKT_TESTS_PLATFORM_FORKS_TEST_SUPPORT_H
#define ZKT_TESTS_PLATFORM_FORKS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>

#include "file_test_support.h"
#include "platform/files.h"
#include "platform/test_controls.h"
#include "platform_test_support.h"

namespace zkt::test {

inline constexpr SInt8 kExclusive = 0x33;  // read/write, deny read, deny write

// Checks, besides the platform fixture's, that no path and no descriptor is left open: the
// File Manager keeps no descriptor once its paths are closed, so the count is the test's own.
class ForkFixture : public PlatformTest {
 protected:
  void SetUp() override { descriptors_ = OpenDescriptorCount(); }
  void TearDown() override {
    EXPECT_EQ(ZKTPlatformOpenForkCount(), 0u) << "paths left open";
    EXPECT_EQ(OpenDescriptorCount(), descriptors_) << "descriptors left open";
    PlatformTest::TearDown();
  }

 private:
  size_t descriptors_ = 0;
};

inline FSSpec SpecOfPath(const std::filesystem::path &path) { return SpecOf(RefOf(path)); }

// The result of an exclusive open of the data fork, the path closed again at once.
inline OSErr TryExclusive(const FSSpec &spec) {
  SInt16 refNum = 0;
  const OSErr status = FSpOpenDF(&spec, kExclusive, &refNum);
  if (status == noErr) {
    EXPECT_EQ(FSClose(refNum), noErr);
  }
  return status;
}

}  // namespace zkt::test

#endif
