/*
 * Calls the cursor functions through pointers looked up in the ApplicationServices bundle and
 * checks the two values they keep: a level that is 0 or below, and a flag for an obscured cursor.
 * The parameterized test replays scripted calls with DISPLAY unset or unreachable, so it checks
 * the counting alone. The last test uses a real X server, moves its pointer over a second
 * connection and waits for the flag to clear without reporting the motion itself. The scripted
 * test expects both values to be 0 on entry, and each script ends there again.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// MouseMoved calls ZKTCursorMouseMoved directly, so a script can end an obscure without an X
// server.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CursorCase; failures then show the case name instead of raw bytes.
void PrintTo(const CursorCase &c, std::ostream *os) { *os << c.name; }

class CursorLevel : public zkt::test::PlatformTest,
                    public ::testing::WithParamInterface<CursorCase> {};

// The functions are reached as the plug-in reaches them: through the framework bundle.
TEST_P(CursorLevel, FollowsTheMacRules) {
  const CursorCase &c = GetParam();
  // Set before this case loads or calls the bundle, so that its calls run under the display the
  // case asks for.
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
  // A failed lookup must stop the test here, since the loop below calls these pointers unchecked.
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
    // A mismatch does not stop the script, so one run reports each wrong step; the index counts
    // from 0.
    EXPECT_EQ(level(), step.level) << "after step " << index;
    EXPECT_EQ(obscured(), step.obscured) << "after step " << index;
    ++index;
  }
}

// ObscureWhileHidden shows that the two values are separate: hide gives -1, obscure sets the flag
// and leaves -1, a second hide gives -2 with the flag still set, and the first show clears the
// flag although the level only rises to -1. A show at level 0 leaves it at 0.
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

// An X server of the test's own (Xvfb), whose pointer no one else uses; it ends with the object.
class VirtualDisplay {
 public:
  // Any failure, from the pipe to a server that never reports, leaves name_ empty, which the
  // caller takes as a reason to skip.
  VirtualDisplay() {
    int ready[2];
    if (pipe(ready) != 0) return;
    // Made before the fork: the child only closes, opens and executes.
    const std::string fd = std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Xvfb writes the number of a free display to the descriptor once it takes clients.
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      // The write end of the pipe was made without close-on-exec, so it stays open in Xvfb under
      // the number passed here. The server picks the display itself, so no fixed number can clash
      // with one in use.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "640x480x24", static_cast<char *>(nullptr));
      // Reached only if the exec failed. _exit keeps the child from running the parent's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
    // With the parent's copy closed, a child that dies hangs up the pipe: poll returns at once and
    // read gives 0, instead of waiting out the 30 seconds.
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      return;
    }
    pollfd wait{ready[0], POLLIN, 0};
    char number[16] = {};
    if (poll(&wait, 1, 30000) == 1) {
      const ssize_t n = read(ready[0], number, sizeof number - 1);
      // The number counts only with its closing newline: "99\n" is read as n = 3 and gives ":99".
      if (n > 0 && number[n - 1] == '\n') name_ = ":" + std::string(number, n - 1);
    }
    close(ready[0]);
  }
  ~VirtualDisplay() {
    // The guard matters because kill with -1 or 0 would signal whole sets of processes, not one
    // child.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits until the server is gone and leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would stop and wait for the same process twice.
  VirtualDisplay(const VirtualDisplay &) = delete;
  VirtualDisplay &operator=(const VirtualDisplay &) = delete;
  // Empty when the server did not start.
  const std::string &name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Takes the pointer of an X server: the one ZKT_TEST_X_DISPLAY names, or else a virtual one
// started for the test, never the display of the person running it.
TEST(CursorOnDisplay, PointerMotionEndsAnObscure) {
  // Declared first, so it is destroyed last: the server outlives the DISPLAY setting and the
  // connection made below.
  std::optional<VirtualDisplay> virtualDisplay;
  std::string name;
  // A variable that is set but empty counts as unset.
  if (const char *named = std::getenv("ZKT_TEST_X_DISPLAY"); named != nullptr && *named != '\0') {
    name = named;
  } else {
    virtualDisplay.emplace();
    name = virtualDisplay->name();
    if (name.empty())
      GTEST_SKIP() << "no X display: Xvfb (Debian package xvfb) did not start, and "
                      "ZKT_TEST_X_DISPLAY names none";
  }
  // The cursor functions and the test's own connection must reach the same server, or the warp
  // below would go unseen.
  ScopedEnv display("DISPLAY", name);
  Display *x = XOpenDisplay(name.c_str());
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
    // Comes after the shows, because a show would clear the flag; the level has gone to -2 and is
    // back at 0.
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
    // The target differs from the current position, since a warp to the same spot would be no
    // motion, and x never goes negative: 320 becomes 310, and 4 becomes 14.
    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, rootX > 10 ? rootX - 10 : rootX + 10,
                 rootY);
    // Xlib buffers requests, and the loop below makes no X call on this connection that would send
    // the warp.
    XSync(x, False);
    // The motion is noticed at some later moment, so the flag is polled every 10 ms for up to 5
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (obscured() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(obscured(), 0) << "pointer motion did not end the obscure";
    EXPECT_EQ(level(), 0);
  }
  XCloseDisplay(x);
}

}  // namespace
