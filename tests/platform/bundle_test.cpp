/*
 * Checks the framework bundles through the CFBundle calls: a bundle is created for a folder, its
 * executable loaded, and its functions looked up by name. The tests pair these results with the
 * platform's counts of loads and lookups, which are shared state that also counts failed calls.
 * Creating a bundle needs only a folder, while lookups give null until a load has succeeded. Some
 * tests point the platform at another frameworks folder first and hand it null at their end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/cf_bundle.h"
#include "platform/cursor.h"
#include "platform/fonts.h"
#include "platform/test_controls.h"
#include "platform_test_support.h"

#ifndef ZKT_TEST_FRAMEWORKS_FOLDER
#error "ZKT_TEST_FRAMEWORKS_FOLDER must name the folder of the test frameworks"
#endif

namespace {

namespace fs = std::filesystem;
using zkt::test::FrameworkBundle;
using zkt::test::Lookup;
using zkt::test::Owned;
using zkt::test::Str;
using BundleTest = zkt::test::PlatformTest;

using LevelProc = int (*)(void);

// One run of the parameterized test: the framework's name, which also becomes the suffix of the
// test's name, and the functions its executable must export.
struct FrameworkCase {
  const char *framework;
  std::vector<const char *> functions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FrameworkCase; a failure then shows the framework's name.
void PrintTo(const FrameworkCase &c, std::ostream *os) { *os << c.framework; }

class StandInFramework : public zkt::test::PlatformTest,
                         public ::testing::WithParamInterface<FrameworkCase> {};

TEST_P(StandInFramework, LoadsOnceAndExportsItsFunctions) {
  const FrameworkCase &c = GetParam();
  Owned<CFBundleRef> bundle = FrameworkBundle(c.framework);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(CFGetTypeID(bundle.get()), CFBundleGetTypeID());
  // This has to come before the load, because loaded code stays loaded even after its bundle is
  // released, as FunctionsOutliveTheirBundle shows.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
  ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
  EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle.get()));
  for (const char *function : c.functions)
    EXPECT_NE(Lookup<void *>(bundle.get(), function), nullptr) << function;
  EXPECT_EQ(Lookup<void *>(bundle.get(), "NoSuchFunction"), nullptr);
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 1u);
  // The extra one is the failed lookup of NoSuchFunction: 6 + 1 = 7 for ApplicationServices, 2 + 1
  // = 3 for Carbon.
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), c.functions.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frameworks, StandInFramework,
    ::testing::Values(FrameworkCase{"ApplicationServices",
                                    {"ShowCursor", "HideCursor", "ObscureCursor", "ZKTCursorLevel",
                                     "ZKTCursorObscured", "ZKTCursorMouseMoved"}},
                      FrameworkCase{"Carbon", {"GetFontName", "GetFNum"}}),
    [](const ::testing::TestParamInfo<FrameworkCase> &info) { return info.param.framework; });

TEST_F(BundleTest, LookupBeforeLoadFindsNothing) {
  Owned<CFBundleRef> bundle = FrameworkBundle("Carbon");
  ASSERT_TRUE(bundle);
  // Carbon does export GetFNum, so null here means that a lookup does not load the executable by
  // itself. The attempt still counts as a lookup.
  EXPECT_EQ(Lookup<void *>(bundle.get(), "GetFNum"), nullptr);
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 1u);
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 0u);
}

TEST_F(BundleTest, CountersCountEveryCallAndReset) {
  Owned<CFBundleRef> bundle = FrameworkBundle("Carbon");
  ASSERT_TRUE(bundle);
  // Loading again succeeds and is counted though the executable is already loaded, so the count is
  // of calls, not of distinct executables.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CFBundleLoadExecutable(bundle.get()));
  for (int i = 0; i < 2; ++i) Lookup<void *>(bundle.get(), "GetFNum");
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 3u);
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 2u);
  ZKTPlatformResetBundleCounts();
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 0u);
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 0u);
}

TEST_F(BundleTest, FunctionsOutliveTheirBundle) {
  LevelProc level = nullptr;
  HideCursorProcPtr hide = nullptr;
  {
    Owned<CFBundleRef> bundle = FrameworkBundle("ApplicationServices");
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
    level = Lookup<LevelProc>(bundle.get(), "ZKTCursorLevel");
    hide = Lookup<HideCursorProcPtr>(bundle.get(), "HideCursor");
    ASSERT_NE(level, nullptr);
    ASSERT_NE(hide, nullptr);
  }
  // With no CF object left alive, the calls below run with the bundle already gone, which shows
  // that the pointers do not depend on it.
  EXPECT_EQ(ZKTPlatformLiveCFObjects(), 0u);
  hide();
  // One hide takes the level from 0 to -1, so both pointers reach code that shares one cursor
  // state.
  EXPECT_EQ(level(), -1);

  // A new bundle for the same folder finds its executable loaded, and the same code.
  Owned<CFBundleRef> again = FrameworkBundle("ApplicationServices");
  ASSERT_TRUE(again);
  EXPECT_TRUE(CFBundleIsExecutableLoaded(again.get()));
  EXPECT_EQ(Lookup<LevelProc>(again.get(), "ZKTCursorLevel"), level);
  // Still the one load made in the inner scope: the second bundle needed none to find the
  // function.
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 1u);
}

TEST_F(BundleTest, FolderWithoutTheBundle) {
  TempFolder empty;
  ZKTPlatformSetFrameworksFolder(empty.path().c_str());
  EXPECT_FALSE(FrameworkBundle("ApplicationServices"));
  EXPECT_FALSE(FrameworkBundle("Carbon"));
  ZKTPlatformSetFrameworksFolder(nullptr);
}

TEST_F(BundleTest, BundleWhoseExecutableIsMissingOrBroken) {
  TempFolder dir;
  fs::create_directories(dir / "Carbon.framework");                 // no library at all
  // A file stands where the library belongs but holds plain text, so the load fails on its content
  // rather than on its absence.
  dir.file("ApplicationServices.framework/ApplicationServices", "not a library");
  fs::create_directories(dir / "Odd.framework/Odd");                // a folder, not a file
  ZKTPlatformSetFrameworksFolder(dir.path().c_str());
  for (const char *name : {"Carbon", "ApplicationServices", "Odd"}) {
    SCOPED_TRACE(name);
    Owned<CFBundleRef> bundle = FrameworkBundle(name);
    ASSERT_TRUE(bundle) << "the bundle folder exists";
    EXPECT_FALSE(CFBundleLoadExecutable(bundle.get()));
    EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
    EXPECT_EQ(Lookup<void *>(bundle.get(), "ShowCursor"), nullptr);
  }
  // Failed loads are counted too, so callers can show they retry only what failed.
  EXPECT_EQ(ZKTPlatformBundleLoadCount(), 3u);
  // One load and one lookup for each of the three names, all of them failures.
  EXPECT_EQ(ZKTPlatformBundleLookupCount(), 3u);
  ZKTPlatformSetFrameworksFolder(nullptr);
}

TEST_F(BundleTest, BundleLackingAFunction) {
  ZKTPlatformSetFrameworksFolder(ZKT_TEST_FRAMEWORKS_FOLDER);
  Owned<CFBundleRef> bundle = FrameworkBundle("ApplicationServices");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
  auto hide = Lookup<HideCursorProcPtr>(bundle.get(), "HideCursor");
  auto level = Lookup<LevelProc>(bundle.get(), "ZKTCursorLevel");
  ASSERT_NE(hide, nullptr);
  ASSERT_NE(level, nullptr);
  EXPECT_NE(Lookup<void *>(bundle.get(), "ShowCursor"), nullptr);
  // The executable in this folder loads but lacks this function. Only this lookup gives null; the
  // functions found before it still work.
  EXPECT_EQ(Lookup<void *>(bundle.get(), "ObscureCursor"), nullptr);
  hide();
  EXPECT_EQ(level(), -1);
  ZKTPlatformSetFrameworksFolder(nullptr);
}

TEST_F(BundleTest, CreateNeedsAnExistingFolder) {
  TempFolder dir;
  const fs::path file = dir.file("Plain.framework", "a file, not a folder");
  // Both URLs are made with the directory flag set to true, so the refusal must come from what is
  // on the disk: nothing at the first path, a regular file at the second.
  for (const fs::path &path : {fs::path(dir / "Missing.framework"), file}) {
    Owned<CFStringRef> text = Str(path.string());
    Owned<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(),
                                                      kCFURLPOSIXPathStyle, true));
    EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, url.get()), nullptr) << path;
  }
  // A folder without an extension holds an executable of its own name.
  fs::create_directories(dir / "Plain");
  Owned<CFStringRef> text = Str((dir / "Plain"));
  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, true));
  Owned<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorDefault, url.get()));
  // The folder is empty, which is enough to create the bundle; only the load finds that there is
  // no executable.
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(CFBundleLoadExecutable(bundle.get()));
}

}  // namespace
