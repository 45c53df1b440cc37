// The cursor and double-click interval methods, called by declaration, and the binding of
// framework functions behind them: how often bundles are loaded and functions looked up, and
// what happens when a framework or a function is missing.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "methods/framework_loader.h"
#include "methods/user_interface_methods.h"
#include "styledata/font_lookup.h"
#include "platform/events.h"
#include "platform/test_controls.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

#ifndef ZKT_CURSOR_TEST_FRAMEWORKS
#error "ZKT_CURSOR_TEST_FRAMEWORKS must name the folder of the cursor tests' frameworks"
#endif

using zkt::test::Owned;
using zkt::test::ScopedEnv;

namespace {

// The Frameworks folder the platform reports, as a path.
std::string FrameworksFolderPath() {
  FSRef ref;
  if (FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref) != noErr) return "";
  Owned<CFURLRef> url(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
  Owned<CFStringRef> path(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  return zkt::test::Utf8(path.get());
}

// Asks the ApplicationServices executable of `folder` that the plug-in has loaded, without
// loading it and without the platform counting a load or a look-up; nullopt when it is not loaded.
std::optional<int> AskLoadedCursor(const std::string &folder, const char *function) {
  std::string executable = folder + "/ApplicationServices.framework/ApplicationServices";
  void *handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return std::nullopt;
  auto f = reinterpret_cast<int (*)()>(dlsym(handle, function));
  int value = f != nullptr ? f() : INT_MIN;
  dlclose(handle);
  return value;
}

}  // namespace

class CursorMethods : public HostTest {
 protected:
  void SetUp() override {
    loadPlugin();
    ZKTPlatformResetBundleCounts();
  }
  void TearDown() override {
    ZKTPlatformSetFrameworksFolder(nullptr);
    HostTest::TearDown();
  }
  void call(const char *name) {
    zkthost::CallResult r = host.call(name);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.exception.isNil());
    EXPECT_TRUE(r.result.isNil()) << name << " returns nothing";
  }
  // Without a display only the stand-in's level changes, never a real pointer.
  ScopedEnv noDisplay{"DISPLAY", std::nullopt};
};

TEST_F(CursorMethods, BundleIsLoadedOnceAndEachFunctionLookedUpOnce) {
  const std::string folder = FrameworksFolderPath();
  ASSERT_FALSE(folder.empty());
  struct Step {
    const char *method;
    int level, obscured;
    unsigned long loads, lookups;
  };
  const Step steps[] = {
      {"ShowCursorZKT", 0, 0, 1, 1},     // loads the bundle, looks up ShowCursor; never above 0
      {"HideCursorZKT", -1, 0, 1, 2},    // looks up HideCursor in the bundle already loaded
      {"HideCursorZKT", -2, 0, 1, 2},    // passes through, one for one
      {"ShowCursorZKT", -1, 0, 1, 2},
      {"ObscureCursorZKT", -1, 1, 1, 3},
      {"ShowCursorZKT", 0, 0, 1, 3},
      {"ShowCursorZKT", 0, 0, 1, 3},
      {"ObscureCursorZKT", 0, 1, 1, 3},
      {"HideCursorZKT", -1, 1, 1, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.method);
    call(s.method);
    EXPECT_EQ(AskLoadedCursor(folder, "ZKTCursorLevel"), s.level);
    EXPECT_EQ(AskLoadedCursor(folder, "ZKTCursorObscured"), s.obscured);
    EXPECT_EQ(ZKTPlatformBundleLoadCount(), s.loads);
    EXPECT_EQ(ZKTPlatformBundleLookupCount(), s.lookups);
  }
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 1u) << "only the cached bundle stays";
}

// First calls on eight threads at once, as a host may make them: one bundle per framework stays
// alive, every thread reaches the functions, and later calls load nothing.
TEST_F(CursorMethods, FirstCallsOnEightThreadsKeepOneBundlePerFramework) {
  const std::string folder = FrameworksFolderPath();
  ASSERT_FALSE(folder.empty());
  const size_t before = ZKTPlatformLiveCFObjects();
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> wrongFonts{0};
  const auto round = [&](void (*cursor)()) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        cursor();
        Str255 name{};
        GetFontName(3, name);
        SInt16 number = 0;
        GetFNum(name, &number);
        wrongFonts += std::string(reinterpret_cast<const char *>(name + 1), name[0]) != "Geneva" || number != 3;
      });
    for (std::thread &t : threads) t.join();
  };
  round(HideCursor);
  EXPECT_EQ(wrongFonts.load(), 0);
  EXPECT_EQ(AskLoadedCursor(folder, "ZKTCursorLevel"), -kThreads) << "every thread's hide reached the cursor";
  EXPECT_EQ(ZKTPlatformLiveCFObjects() - before, 2u) << "one bundle for each of the two frameworks";
  const unsigned long loads = ZKTPlatformBundleLoadCount();
  EXPECT_GE(loads, 2u);
  EXPECT_LE(loads, 2u * kThreads) << "a thread loads each framework at most once";

  waiting = kThreads;
  round(ShowCursor);
  EXPECT_EQ(wrongFonts.load(), 0);
  EXPECT_EQ(AskLoadedCursor(folder, "ZKTCursorLevel"), 0);
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), loads) << "the published bundles serve every later call";
  EXPECT_EQ(ZKTPlatformLiveCFObjects() - before, 2u);
}

TEST_F(CursorMethods, MissingBundleDoesNothingAndIsLookedForAgainOnEveryCall) {
  TempFolder empty;
  // The loader asks for the Frameworks folder to be made when it is missing: a folder that is
  // there again after each call shows that the call looked for the bundle once more.
  const std::filesystem::path frameworks = empty / "Frameworks";
  ZKTPlatformSetFrameworksFolder(frameworks.c_str());
  for (const char *method : {"HideCursorZKT", "HideCursorZKT", "ObscureCursorZKT", "ShowCursorZKT"}) {
    std::filesystem::remove_all(frameworks);
    call(method);
    EXPECT_TRUE(std::filesystem::is_directory(frameworks)) << method << " did not look for the bundle";
  }
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 0u);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
  EXPECT_EQ(AskLoadedCursor(FrameworksFolderPath(), "ZKTCursorLevel"), std::nullopt);

  // Once the framework can be found, the very next call binds and works.
  ZKTPlatformSetFrameworksFolder(nullptr);
  const std::string folder = FrameworksFolderPath();
  call("HideCursorZKT");
  EXPECT_EQ(AskLoadedCursor(folder, "ZKTCursorLevel"), -1) << "the earlier hides were not remembered";
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 1u);
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 1u);
}

TEST_F(CursorMethods, BundleWhoseCodeWillNotLoadIsReleasedAndLoadedAgainNextTime) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "ApplicationServices.framework");  // no executable inside
  ZKTPlatformSetFrameworksFolder(folder.path().c_str());
  for (unsigned long i = 1; i <= 3; ++i) {
    call("ShowCursorZKT");
    EXPECT_EQ(ZKTPlatformBundleLoadCount(), i);
  }
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 0u);
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u) << "the bundle that failed to load was released";
}

TEST_F(CursorMethods, MissingFunctionIsLookedUpAgainButTheBundleIsNotReloaded) {
  ZKTPlatformSetFrameworksFolder(ZKT_CURSOR_TEST_FRAMEWORKS);
  for (unsigned long i = 1; i <= 3; ++i) {
    call("ObscureCursorZKT");
    EXPECT_EQ(ZKTPlatformBundleLoadCount(), 1u);
    EXPECT_EQ(ZKTPlatformBundleLookupCount(), i);
  }
  // The functions that the framework has still work, from the same bundle.
  call("HideCursorZKT");
  call("HideCursorZKT");
  EXPECT_EQ(AskLoadedCursor(ZKT_CURSOR_TEST_FRAMEWORKS, "ZKTCursorLevel"), -2);
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 1u);
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 4u);
  ZKTPlatformSetFrameworksFolder(nullptr);
  EXPECT_EQ(AskLoadedCursor(FrameworksFolderPath(), "ZKTCursorLevel"), std::nullopt)
      << "the default framework was never loaded";
}

TEST_F(CursorMethods, LoaderFindsOnlyBundlesInTheFrameworksFolderOfItsDomain) {
  const size_t before = ZKTPlatformLiveCFObjects();
  struct Case {
    SInt16 domain;
    const char *name;
    bool found;
  };
  const Case cases[] = {
      {kOnAppropriateDisk, "Carbon.framework", true},
      {kOnAppropriateDisk, "ApplicationServices.framework", true},
      {kOnAppropriateDisk, "NoSuch.framework", false},
      {kUserDomain, "Carbon.framework", false},
      {kLocalDomain, "Carbon.framework", false},
  };
  for (const Case &c : cases) {
    Owned<CFStringRef> name = zkt::test::Str(c.name);
    Owned<CFBundleRef> bundle(LoadFrameworkBundle(c.domain, name.get()));
    EXPECT_EQ(bool(bundle), c.found) << c.name << " in domain " << c.domain;
    if (bundle) {
      EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle.get()));
    }
  }
  {
    Owned<CFStringRef> carbon = zkt::test::Str("Carbon.framework");
    Owned<CFBundleRef> viaDefaultDomain(LoadFrameworkBundle(carbon.get()));
    EXPECT_TRUE(viaDefaultDomain);
  }
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), before) << "no URL or bundle is left behind";
}

class DoubleClickInterval : public HostTest {
 protected:
  void SetUp() override {
    loadPlugin();
    ZKTPlatformSetSystemConfigFolder(systemFolder.path().c_str());
  }
  void TearDown() override {
    ZKTPlatformSetSystemConfigFolder(nullptr);
    HostTest::TearDown();
  }
  TempFolder config, systemFolder, noDirs;
  ScopedEnv home{"XDG_CONFIG_HOME", config.path()};
  ScopedEnv dirs{"XDG_CONFIG_DIRS", noDirs.path()};
};

TEST_F(DoubleClickInterval, IsTheDesktopSettingInTicks) {
  struct Case {
    const char *milliseconds;  // nullptr: no setting
    int64_t ticks;
  };
  // 35791394116 ms is 2^31 - 1 ticks, the largest interval the Integer holds; 35791394125 ms is
  // 2^31 ticks and 71582788250 ms is 2^32 - 1, which the Integer would show as -1.
  const Case cases[] = {{"500", 30},
                        {"250", 15},
                        {"1000", 60},
                        {"100", 6},
                        {nullptr, 30},
                        {"35791394116", 2147483647},
                        {"35791394125", 2147483647},
                        {"71582788250", 2147483647},
                        {"99999999999999", 2147483647}};
  for (const Case &c : cases) {
    std::filesystem::remove_all(config / "gtk-3.0");
    if (c.milliseconds != nullptr)
      config.file("gtk-3.0/settings.ini", std::string("[Settings]\ngtk-double-click-time=") + c.milliseconds + "\n");
    zkthost::CallResult r = host.call("GetDoubleClickIntervalZKT");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.result.type(), zkthost::Value::Type::Integer);
    EXPECT_EQ(r.result.asInteger(), c.ticks) << (c.milliseconds ? c.milliseconds : "no setting");
  }
}
