// Helpers shared by the platform tests: owned CF objects, temporary folders and
// environment variables that are put back, and a fixture that checks nothing the test
// created is left alive.
#ifndef ZKT_TESTS_PLATFORM_TEST_SUPPORT_H
#define ZKT_TESTS_PLATFORM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/cf_base.h"
#include "platform/cf_bundle.h"
#include "platform/cf_string.h"
#include "platform/cf_url.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/test_controls.h"
#include "tests/support/temp_folder.h"

namespace zkt::test {

// Releases its object when it goes out of scope.
template <typename Ref>
class Owned {
 public:
  explicit Owned(Ref ref = nullptr) : ref_(ref) {}
  ~Owned() { reset(); }
  Owned(Owned &&other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  Owned &operator=(Owned &&other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset() {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = nullptr;
  }

 private:
  Ref ref_;
};

inline Owned<CFStringRef> Str(const std::string &utf8) {
  return Owned<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, utf8.c_str(), kCFStringEncodingUTF8));
}

inline std::u16string Units(CFStringRef s) {
  std::u16string units(static_cast<size_t>(CFStringGetLength(s)), u'\0');
  CFStringGetCharacters(s, CFRangeMake(0, CFStringGetLength(s)),
                        reinterpret_cast<UniChar *>(units.data()));
  return units;
}

inline std::string Utf8(CFStringRef s) {
  std::string buffer(static_cast<size_t>(CFStringGetLength(s)) * 3 + 1, '\0');
  if (!CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()),
                          kCFStringEncodingUTF8))
    return "<not UTF-8>";
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// Sets (or, with nullopt, unsets) an environment variable for the current scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void Apply(const std::optional<std::string> &value) {
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Fails the test when it leaves CF objects or handles alive.
class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u) << "CF objects left alive";
    EXPECT_EQ(ZKTPlatformLiveHandles(), 0u) << "handles left undisposed";
  }
};

// The bundle NAME.framework in the Frameworks folder, found the way the plug-in finds
// it; null when there is none.
inline Owned<CFBundleRef> FrameworkBundle(const std::string &name) {
  FSRef folder;
  if (FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &folder) != noErr)
    return Owned<CFBundleRef>();
  Owned<CFURLRef> folderURL(CFURLCreateFromFSRef(kCFAllocatorDefault, &folder));
  Owned<CFStringRef> component = Str(name + ".framework");
  Owned<CFURLRef> bundleURL(CFURLCreateCopyAppendingPathComponent(
      kCFAllocatorDefault, folderURL.get(), component.get(), true));
  return Owned<CFBundleRef>(CFBundleCreate(kCFAllocatorDefault, bundleURL.get()));
}

// Looks a function up in a loaded bundle and casts it to its type.
template <typename Function>
Function Lookup(CFBundleRef bundle, const char *name) {
  Owned<CFStringRef> functionName = Str(name);
  return reinterpret_cast<Function>(CFBundleGetFunctionPointerForName(bundle, functionName.get()));
}

}  // namespace zkt::test

#endif
