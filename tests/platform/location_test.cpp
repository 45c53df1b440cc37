// The location record from the system's time zone: where the zone comes from, the offset word
// as localtime_r sees the zone, the coordinates from zone1970.tab, and Frac2X.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "platform/location.h"
#include "tests/platform/platform_test_support.h"

using zkt::test::ScopedEnv;
using zkt::test::TempDir;

namespace {

constexpr SInt64 kWinter = 1736942400;  // 2025-01-15 12:00 UTC
constexpr SInt64 kSummer = 1752580800;  // 2025-07-15 12:00 UTC

// degrees / 90 as a Fract, from the zone database's degrees and minutes (and seconds).
Fract FractOf(int sign, int degrees, int minutes, int seconds = 0) {
  return Fract(std::llround(sign * (degrees + minutes / 60.0 + seconds / 3600.0) / 90.0 * 1073741824.0));
}

// The offset word as the C library reports the zone at the instant.
SInt32 OffsetWordFromLibrary(const std::string &tz, SInt64 instant) {
  ScopedEnv env("TZ", tz);
  tzset();
  time_t t = time_t(instant);
  tm local{};
  localtime_r(&t, &local);
  const uint32_t word = (uint32_t(local.tm_gmtoff) & 0xFFFFFFu) | (local.tm_isdst > 0 ? 0x80000000u : 0u);
  return SInt32(word);
}

class Location : public ::testing::Test {
 protected:
  void TearDown() override {
    ZKTPlatformSetLocation(nullptr);
    ZKTPlatformSetLocationInstant(nullptr);
    ZKTPlatformSetTimeZoneFolder(nullptr);
  }
  MachineLocation read(SInt64 instant) {
    ZKTPlatformSetLocationInstant(&instant);
    MachineLocation location{0x11111111, 0x22222222, 0x33333333};
    ReadLocation(&location);
    return location;
  }
};

TEST_F(Location, NamedZonesFromTZ) {
  struct Case {
    const char *tz;
    SInt64 instant;
    SInt32 offsetWord;  // as the zone's rules give it
    Fract latitude, longitude;
  };
  const Case cases[] = {
      {"Asia/Kolkata", kWinter, 19800, FractOf(1, 22, 32), FractOf(1, 88, 22)},
      {"America/New_York", kWinter, 0x00FFB9B0, FractOf(1, 40, 42, 51), FractOf(-1, 74, 0, 23)},
      {"America/New_York", kSummer, SInt32(0x80FFC7C0u), FractOf(1, 40, 42, 51), FractOf(-1, 74, 0, 23)},
      // Southern summer in January: 10.5 h; standard time in July: 9.5 h.
      {"Australia/Adelaide", kWinter, SInt32(0x80000000u | 37800), FractOf(-1, 34, 55), FractOf(1, 138, 35)},
      {"Australia/Adelaide", kSummer, 34200, FractOf(-1, 34, 55), FractOf(1, 138, 35)},
      {":Asia/Kolkata", kSummer, 19800, FractOf(1, 22, 32), FractOf(1, 88, 22)},
      // In the database but not in zone1970.tab: no coordinates.
      {"Etc/UTC", kSummer, 0, 0, 0},
      {"Etc/GMT+5", kSummer, 0x00FFB9B0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.instant));
    ScopedEnv tz("TZ", c.tz);
    const MachineLocation location = read(c.instant);
    EXPECT_EQ(location.gmtDelta, c.offsetWord);
    EXPECT_EQ(location.gmtDelta, OffsetWordFromLibrary(c.tz, c.instant));
    EXPECT_EQ(location.latitude, c.latitude);
    EXPECT_EQ(location.longitude, c.longitude);
  }
}

TEST_F(Location, PosixRulesInTZHaveAnOffsetButNoPlace) {
  struct Case {
    const char *tz;
    SInt64 instant;
    SInt32 offsetWord;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", kWinter, 0x00FFB9B0},
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, SInt32(0x80FFC7C0u)},
      {"<+0330>-3:30", kSummer, 12600},
      {"UTC0", kSummer, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    const MachineLocation location = read(c.instant);
    EXPECT_EQ(location.gmtDelta, c.offsetWord);
    EXPECT_EQ(location.latitude, 0);
    EXPECT_EQ(location.longitude, 0);
  }
}

TEST_F(Location, WithoutTZTheLocaltimeLinkThenTheTimezoneFileThenUTC) {
  ScopedEnv tz("TZ", std::nullopt);
  TempDir etc;
  ZKTPlatformSetTimeZoneFolder(etc.path().c_str());

  // Nothing there: UTC, nowhere.
  MachineLocation location = read(kSummer);
  EXPECT_EQ(location.gmtDelta, 0);
  EXPECT_EQ(location.latitude, 0);

  // /etc/timezone alone.
  etc.Write("timezone", "Asia/Kolkata\n");
  location = read(kSummer);
  EXPECT_EQ(location.gmtDelta, 19800);
  EXPECT_EQ(location.latitude, FractOf(1, 22, 32));

  // A localtime link wins over it, and names the zone.
  ASSERT_EQ(symlink("/usr/share/zoneinfo/America/New_York", (etc / "localtime").c_str()), 0);
  location = read(kSummer);
  EXPECT_EQ(location.gmtDelta, SInt32(0x80FFC7C0u));
  EXPECT_EQ(location.latitude, FractOf(1, 40, 42, 51));
  EXPECT_EQ(location.longitude, FractOf(-1, 74, 0, 23));

  // A relative link, as some systems make it.
  std::filesystem::remove(etc / "localtime");
  ASSERT_EQ(symlink("../usr/share/zoneinfo/Australia/Adelaide", (etc / "localtime").c_str()), 0);
  location = read(kSummer);
  EXPECT_EQ(location.longitude, FractOf(1, 138, 35)) << "the name comes from the link's text";

  // A copied zone file: its offset, but no name to find coordinates by.
  std::filesystem::remove(etc / "localtime");
  std::filesystem::copy_file("/usr/share/zoneinfo/Australia/Adelaide", etc / "localtime");
  location = read(kSummer);
  EXPECT_EQ(location.gmtDelta, 34200);
  EXPECT_EQ(location.latitude, 0);

  // TZ comes before all of it.
  ScopedEnv utc("TZ", "Etc/UTC");
  EXPECT_EQ(read(kSummer).gmtDelta, 0);
}

TEST_F(Location, ReadingLeavesTZAsItWas) {
  ScopedEnv tz("TZ", std::nullopt);
  TempDir etc;
  etc.Write("timezone", "Asia/Kolkata\n");
  ZKTPlatformSetTimeZoneFolder(etc.path().c_str());
  read(kSummer);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
  ScopedEnv set("TZ", "Europe/Berlin");
  read(kSummer);
  EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");
}

TEST_F(Location, CoordinatesComeFromTheDatabaseNamedByTZDIR) {
  TempDir db;
  db.Write("zone1970.tab",
           "# comment\tline\n"
           "XX\t+4500+18000\tTest/Edge\tlongitude 180 is just beyond the largest Fract\n"
           "XX\t-9000-18000\tTest/South\n"
           "XX\t+1230-04515\tTest/Minutes\n"
           "XX\t+123456-0012345\tTest/Seconds\n"
           "XX\tbroken\tTest/Broken\n");
  ScopedEnv dir("TZDIR", db.path().string());
  struct Case {
    const char *zone;
    Fract latitude, longitude;
  };
  const Case cases[] = {
      {"Test/Edge", 0x20000000, 0x7FFFFFFF},
      {"Test/South", Fract(0xC0000000u), Fract(0x80000000u)},
      {"Test/Minutes", FractOf(1, 12, 30), FractOf(-1, 45, 15)},
      {"Test/Seconds", FractOf(1, 12, 34, 56), FractOf(-1, 1, 23, 45)},
      {"Test/Broken", 0, 0},
      {"Test/Missing", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    // A zone name the C library does not know still names the coordinates.
    ScopedEnv named("TZ", std::string(c.zone));
    const MachineLocation location = read(kSummer);
    EXPECT_EQ(location.latitude, c.latitude);
    EXPECT_EQ(location.longitude, c.longitude);
  }
}

TEST_F(Location, InjectedRecordIsHandedOutAsItIs) {
  const MachineLocation injected{0x20000000, Fract(0xC0000000u), SInt32(0x80FFB9B0u)};
  ZKTPlatformSetLocation(&injected);
  MachineLocation location{};
  ReadLocation(&location);
  EXPECT_EQ(location.latitude, injected.latitude);
  EXPECT_EQ(location.longitude, injected.longitude);
  EXPECT_EQ(location.gmtDelta, injected.gmtDelta);
  ReadLocation(nullptr);
}

TEST(Frac2X, ThirtyFractionBits) {
  struct Case {
    Fract value;
    double expected;
  };
  const Case cases[] = {
      {0x40000000, 1.0}, {0x20000000, 0.5}, {Fract(0xC0000000u), -1.0}, {0, 0.0},
      {Fract(0x80000000u), -2.0}, {0x7FFFFFFF, 2.0 - std::ldexp(1.0, -30)}, {1, std::ldexp(1.0, -30)},
      {-1, -std::ldexp(1.0, -30)}, {0x60000000, 1.5},
  };
  for (const Case &c : cases) EXPECT_EQ(Frac2X(c.value), c.expected) << std::hex << c.value;
}

}  // namespace
