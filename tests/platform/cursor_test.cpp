#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/cursor.h"
#include "platform_test_support.h"

namespace {

using zkt::test::FrameworkBundle;
using zkt::test::Lookup;
using zkt::test::Owned;
using zkt::test::ScopedEnv;

enum class Op { Hide, Show, Obscure, MouseMoved };

struct Step {
  Op op;
  int level;     // after the step
  int obscured;  // after the step
};

struct CursorCase {
  const char *name;
  std::optional<std::string> display;  // DISPLAY while the case runs; none by default
  std::vector<Step> steps;
};

void PrintTo(const CursorCase &c, std::ostream *os) { *os << c.name; }

class CursorLevel : public zkt::test::PlatformTest,
                    public ::testing::WithParamInterface<CursorCase> {};

// The functions are reached as the plug-in reaches them: through the framework bundle.
TEST_P(CursorLevel, FollowsTheMacRules) {
  const CursorCase &c = GetParam();
  ScopedEnv display("DISPLAY", c.display);
  Owned<CFBundleRef> bundle = FrameworkBundle("ApplicationServices");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
  auto hide = Lookup<HideCursorProcPtr>(bundle.get(), "HideCursor");
  auto show = Lookup<ShowCursorProcPtr>(bundle.get(), "ShowCursor");
  auto obscure = Lookup<ObscureCursorProcPtr>(bundle.get(), "ObscureCursor");
  auto moved = Lookup<void (*)(void)>(bundle.get(), "ZKTCursorMouseMoved");
  auto level = Lookup<int (*)(void)>(bundle.get(), "ZKTCursorLevel");
  auto obscured = Lookup<int (*)(void)>(bundle.get(), "ZKTCursorObscured");
  ASSERT_TRUE(hide && show && obscure && moved && level && obscured);

  EXPECT_EQ(level(), 0);
  EXPECT_EQ(obscured(), 0);
  int index = 0;
  for (const Step &step : c.steps) {
    switch (step.op) {
      case Op::Hide: hide(); break;
      case Op::Show: show(); break;
      case Op::Obscure: obscure(); break;
      case Op::MouseMoved: moved(); break;
    }
    EXPECT_EQ(level(), step.level) << "after step " << index;
    EXPECT_EQ(obscured(), step.obscured) << "after step " << index;
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CursorLevel,
    ::testing::Values(
        CursorCase{"HideTwiceShowThrice",
                   std::nullopt,
                   {{Op::Hide, -1, 0}, {Op::Hide, -2, 0}, {Op::Show, -1, 0}, {Op::Show, 0, 0},
                    {Op::Show, 0, 0}}},
        CursorCase{"ShowNeverRaisesAboveZero",
                   std::nullopt,
                   {{Op::Show, 0, 0}, {Op::Show, 0, 0}, {Op::Hide, -1, 0}, {Op::Show, 0, 0}}},
        CursorCase{"ObscureLeavesTheLevelUntilTheMouseMoves",
                   std::nullopt,
                   {{Op::Obscure, 0, 1}, {Op::Obscure, 0, 1}, {Op::MouseMoved, 0, 0}}},
        CursorCase{"ShowEndsAnObscure", std::nullopt, {{Op::Obscure, 0, 1}, {Op::Show, 0, 0}}},
        CursorCase{"ObscureWhileHidden",
                   std::nullopt,
                   {{Op::Hide, -1, 0}, {Op::Obscure, -1, 1}, {Op::Hide, -2, 1},
                    {Op::Show, -1, 0}, {Op::Show, 0, 0}}},
        CursorCase{"UnreachableDisplayKeepsTheLevel",
                   std::string(":zkt-no-such-display"),
                   {{Op::Hide, -1, 0}, {Op::Obscure, -1, 1}, {Op::Show, 0, 0}, {Op::Obscure, 0, 1},
                    {Op::MouseMoved, 0, 0}}}),
    [](const ::testing::TestParamInfo<CursorCase> &info) { return info.param.name; });

// Needs an X server the test may take the pointer of (a virtual one such as Xvfb), named
// by ZKT_TEST_X_DISPLAY; skipped otherwise so that no one's pointer is hidden or moved.
TEST(CursorOnDisplay, PointerMotionEndsAnObscure) {
  const char *name = std::getenv("ZKT_TEST_X_DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "ZKT_TEST_X_DISPLAY names no X display";
  ScopedEnv display("DISPLAY", std::string(name));
  Display *x = XOpenDisplay(name);
  ASSERT_NE(x, nullptr) << "cannot open " << name;
  {
    Owned<CFBundleRef> bundle = FrameworkBundle("ApplicationServices");
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
    auto hide = Lookup<HideCursorProcPtr>(bundle.get(), "HideCursor");
    auto show = Lookup<ShowCursorProcPtr>(bundle.get(), "ShowCursor");
    auto obscure = Lookup<ObscureCursorProcPtr>(bundle.get(), "ObscureCursor");
    auto obscured = Lookup<int (*)(void)>(bundle.get(), "ZKTCursorObscured");
    auto level = Lookup<int (*)(void)>(bundle.get(), "ZKTCursorLevel");
    ASSERT_TRUE(hide && show && obscure && obscured && level);

    // Each change of visibility goes to the server; an X error would end the process.
    hide();
    hide();
    show();
    show();
    obscure();
    ASSERT_EQ(obscured(), 1);

    Window root;
    Window child;
    int rootX = 0;
    int rootY = 0;
    int windowX;
    int windowY;
    unsigned int mask;
    ASSERT_TRUE(XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &windowX,
                              &windowY, &mask));
    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, rootX > 10 ? rootX - 10 : rootX + 10,
                 rootY);
    XSync(x, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (obscured() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(obscured(), 0) << "pointer motion did not end the obscure";
    EXPECT_EQ(level(), 0);
  }
  XCloseDisplay(x);
}

}  // namespace
