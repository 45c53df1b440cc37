/*
 * Checks that GetDblTime turns the gtk-double-click-time setting, given in milliseconds, into
 * ticks of a sixtieth of a second. Each test builds configuration folders in a temporary
 * directory, then points the XDG variables and the system folder there before it asks. The
 * parameterized suite covers parsing, rounding and the order user, XDG, system; the two single
 * tests cover the fallback to HOME and a setting that changes while the process runs. Where no
 * source gives a usable value, 30 ticks are expected.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/events.h"
#include "platform_test_support.h"

namespace {

using zkt::test::ScopedEnv;

// Puts the body under the group header the key must stand in; the caller supplies the line ends.
std::string Settings(const std::string &body) { return "[Settings]\n" + body; }

struct DblTimeCase {
  const char *name;
  // In these three fields an empty optional means the file is not created, while Settings("")
  // creates one that lacks the key.
  std::optional<std::string> user;    // $XDG_CONFIG_HOME/gtk-3.0/settings.ini
  std::optional<std::string> xdg;     // first of $XDG_CONFIG_DIRS
  std::optional<std::string> system;  // the system configuration folder
  // Milliseconds * 60 / 1000, to the nearest tick: 258 gives 15.48, so 15, and 259 gives 15.54, so
  // 16. A result too large for UInt32 is expected as its maximum.
  UInt32 ticks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DblTimeCase.
void PrintTo(const DblTimeCase &c, std::ostream *os) { *os << c.name; }

class DoubleClickTime : public zkt::test::PlatformTest,
                        public ::testing::WithParamInterface<DblTimeCase> {};

TEST_P(DoubleClickTime, ComesFromTheDesktopSettings) {
  const DblTimeCase &c = GetParam();
  TempFolder dir;
  if (c.user) dir.file("user/gtk-3.0/settings.ini", *c.user);
  if (c.xdg) dir.file("xdg/gtk-3.0/settings.ini", *c.xdg);
  if (c.system) dir.file("etc/gtk-3.0/settings.ini", *c.system);
  ScopedEnv home("XDG_CONFIG_HOME", (dir / "user"));
  // No case writes a file under "empty", so the XDG cases pass only if the search goes on to the
  // second entry.
  ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "empty") + ":" + (dir / "xdg"));
  ZKTPlatformSetSystemConfigFolder((dir / "etc").c_str());
  // EXPECT rather than ASSERT: after a mismatch the test still reaches the call below.
  EXPECT_EQ(GetDblTime(), c.ticks);
  ZKTPlatformSetSystemConfigFolder(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DoubleClickTime,
    ::testing::Values(
        DblTimeCase{"UserSetting", Settings("gtk-double-click-time=250\n"), {}, {}, 15},
        DblTimeCase{"NoFileAnywhere", {}, {}, {}, 30},
        DblTimeCase{"FileWithoutTheKey", Settings("gtk-theme-name=Adwaita\n"), {}, {}, 30},
        DblTimeCase{"SpacesAndOtherKeys",
                    "# desktop settings\n\n[Settings]\ngtk-theme-name = Adwaita\n"
                    "  gtk-double-click-time =  400 \r\ngtk-cursor-blink=true\n",
                    {}, {}, 24},
        DblTimeCase{"KeyOutsideTheSettingsGroup",
                    "[Other]\ngtk-double-click-time=100\n[Settings]\ngtk-font-name=Sans 10\n", {},
                    {}, 30},
        DblTimeCase{"LastAssignmentCounts",
                    Settings("gtk-double-click-time=100\ngtk-double-click-time=200\n"), {}, {}, 12},
        DblTimeCase{"RoundsDown", Settings("gtk-double-click-time=258\n"), {}, {}, 15},
        DblTimeCase{"RoundsUp", Settings("gtk-double-click-time=259\n"), {}, {}, 16},
        DblTimeCase{"Zero", Settings("gtk-double-click-time=0\n"), {}, {}, 0},
        DblTimeCase{"Huge", Settings("gtk-double-click-time=99999999999999999\n"), {}, {},
                    0xFFFFFFFFu},
        DblTimeCase{"UserBeatsXdgAndSystem", Settings("gtk-double-click-time=250\n"),
                    Settings("gtk-double-click-time=400\n"), Settings("gtk-double-click-time=1000\n"),
                    15},
        DblTimeCase{"XdgWhenUserLacksTheKey", Settings(""), Settings("gtk-double-click-time=400\n"),
                    Settings("gtk-double-click-time=1000\n"), 24},
        DblTimeCase{"SystemLast", {}, {}, Settings("gtk-double-click-time=1000\n"), 60},
        DblTimeCase{"UnusableValuesAreSkipped",
                    Settings("gtk-double-click-time=fast\n"),
                    Settings("gtk-double-click-time=-5\n"),
                    Settings("gtk-double-click-time=300ms\n"), 30}),
    [](const ::testing::TestParamInfo<DblTimeCase> &info) { return info.param.name; });

TEST(DoubleClickTimeHome, WithoutXdgConfigHomeTheHomeConfigFolderIsRead) {
  TempFolder dir;
  dir.file("home/.config/gtk-3.0/settings.ini", Settings("gtk-double-click-time=750\n"));
  ScopedEnv unsetHome("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (dir / "home"));
  ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "none"));
  ZKTPlatformSetSystemConfigFolder((dir / "none").c_str());
  EXPECT_EQ(GetDblTime(), 45u);
  // A relative XDG_CONFIG_HOME is not valid and is ignored, as the XDG rules say.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  // Still 750 * 60 / 1000 = 45; skipping the HOME folder too would give 30.
  EXPECT_EQ(GetDblTime(), 45u);
  ZKTPlatformSetSystemConfigFolder(nullptr);
}

TEST(DoubleClickTimeChange, ChangedSettingIsSeenAtOnce) {
  TempFolder dir;
  ScopedEnv home("XDG_CONFIG_HOME", dir.path());
  ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "none"));
  ZKTPlatformSetSystemConfigFolder((dir / "none").c_str());
  // Asking before the file exists means that a remembered "nothing found" would fail the next
  // check.
  EXPECT_EQ(GetDblTime(), 30u);
  dir.file("gtk-3.0/settings.ini", Settings("gtk-double-click-time=250\n"));
  EXPECT_EQ(GetDblTime(), 15u);
  dir.file("gtk-3.0/settings.ini", Settings("gtk-double-click-time=1000\n"));
  EXPECT_EQ(GetDblTime(), 60u);
  ZKTPlatformSetSystemConfigFolder(nullptr);
}

}  // namespace
