// The location record from the system's time zone: where the zone's name comes from, the offset
// word as localtime_r sees the zone, the coordinates from the zone tables and aliases, and Frac2X.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/location.h"
#include "platform/location_test_controls.h"
#include "tests/platform/platform_test_support.h"

using zkt::test::ScopedEnv;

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
    ZKTPlatformSetTimeZoneFiles(nullptr, nullptr, nullptr);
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
      // In the database but in neither table: no coordinates.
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

// A zone database of the test's own: tables, aliases and the posix/ and right/ trees. The zone
// files are empty; only their names and links matter for the coordinates.
class ZoneDatabase {
 public:
  ZoneDatabase() {
    root_.file("zoneinfo/zone.tab",
                "# country\tcoordinates\tTZ\n"
                "NO\t+5955+01045\tEurope/Oslo\n"
                "IN\t+2232+08822\tAsia/Kolkata\n"
                "XX\t+1000+02000\tTest/Both\ttaken from zone.tab\n");
    root_.file("zoneinfo/zone1970.tab",
                "#codes\tcoordinates\tTZ\n"
                "US\t+404251-0740023\tAmerica/New_York\n"
                "XX\t+3000+04000\tTest/Both\tnot read: zone.tab has the zone\n"
                "XX\t-3455+13835\tAustralia/Adelaide\n");
    root_.file("zoneinfo/backward",
                "# aliases\n"
                "Link\tAsia/Kolkata\t\tTest/OldIndia\t#= old name\n"
                "Link\tTest/OldIndia\tTest/OlderIndia\n"
                "Link\tTest/LoopB\tTest/LoopA\n"
                "Link\tTest/LoopA\tTest/LoopB\n");
    for (const char *zone : {"Europe/Oslo", "Asia/Kolkata", "America/New_York", "Australia/Adelaide",
                             "posix/Europe/Oslo", "right/Asia/Kolkata"})
      root_.file(std::string("zoneinfo/") + zone, "");
    std::filesystem::create_symlink("Kolkata", zoneinfo() / "Asia/Calcutta");
    std::filesystem::create_symlink("../America/New_York", zoneinfo() / "Asia/NotReally");
    std::filesystem::create_directories(root_ / "etc");
    ZKTPlatformSetTimeZoneFiles(zoneinfo().c_str(), (etc() / "localtime").c_str(), (etc() / "timezone").c_str());
  }
  ~ZoneDatabase() { ZKTPlatformSetTimeZoneFiles(nullptr, nullptr, nullptr); }

  std::filesystem::path zoneinfo() const { return root_ / "zoneinfo"; }
  std::filesystem::path etc() const { return root_ / "etc"; }
  void WriteTimezone(const std::string &line) const { root_.file("etc/timezone", line); }

 private:
  TempFolder root_;
};

// The offset word the C library gives at the instant with TZ as it is: with TZ unset, that of
// the machine's own zone, whatever the test's files name.
SInt32 LibraryOffsetWord(SInt64 instant) {
  tzset();
  time_t t = time_t(instant);
  tm local{};
  localtime_r(&t, &local);
  return SInt32(uint32_t(local.tm_gmtoff) & 0xFFFFFFu);
}

TEST_F(Location, CoordinatesFromZoneTabThenZone1970TabThenTheAlias) {
  ZoneDatabase db;
  struct Case {
    std::string tz;
    Fract latitude, longitude;
  };
  const std::string posixOslo = ":" + (db.zoneinfo() / "posix/Europe/Oslo").string();
  const Case cases[] = {
      {"Europe/Oslo", FractOf(1, 59, 55), FractOf(1, 10, 45)},        // zone.tab only
      {"America/New_York", FractOf(1, 40, 42, 51), FractOf(-1, 74, 0, 23)},  // zone1970.tab only
      {"Test/Both", FractOf(1, 10, 0), FractOf(1, 20, 0)},           // zone.tab first
      {"Asia/Calcutta", FractOf(1, 22, 32), FractOf(1, 88, 22)},      // a link in the database
      {"Asia/NotReally", FractOf(1, 40, 42, 51), FractOf(-1, 74, 0, 23)},  // a link up and across
      {"Test/OldIndia", FractOf(1, 22, 32), FractOf(1, 88, 22)},      // a Link line of backward
      {"Test/OlderIndia", FractOf(1, 22, 32), FractOf(1, 88, 22)},    // an alias of an alias
      {"posix/Europe/Oslo", FractOf(1, 59, 55), FractOf(1, 10, 45)},
      {"right/Asia/Kolkata", FractOf(1, 22, 32), FractOf(1, 88, 22)},
      {posixOslo, FractOf(1, 59, 55), FractOf(1, 10, 45)},            // a path into the database
      {"Test/LoopA", 0, 0},
      {"Test/Nowhere", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("TZ=" + c.tz);
    ScopedEnv tz("TZ", c.tz);
    const MachineLocation location = read(kSummer);
    EXPECT_EQ(location.latitude, c.latitude);
    EXPECT_EQ(location.longitude, c.longitude);
  }
}

TEST_F(Location, WithoutTZTheLocaltimeLinkThenTheTimezoneFileName) {
  ScopedEnv tz("TZ", std::nullopt);
  ZoneDatabase db;
  const std::filesystem::path localtime = db.etc() / "localtime";

  // Nothing there: no name, nowhere.
  MachineLocation location = read(kSummer);
  EXPECT_EQ(location.latitude, 0);
  EXPECT_EQ(location.longitude, 0);

  // The timezone file names the zone for its coordinates; the offset stays the C library's.
  db.WriteTimezone("Asia/Kolkata\n");
  for (SInt64 instant : {kWinter, kSummer}) {
    location = read(instant);
    EXPECT_EQ(location.gmtDelta & 0xFFFFFF, LibraryOffsetWord(instant));
    EXPECT_EQ(location.latitude, FractOf(1, 22, 32));
    EXPECT_EQ(location.longitude, FractOf(1, 88, 22));
  }

  // A localtime link wins over it and names the zone.
  std::filesystem::create_symlink(db.zoneinfo() / "America/New_York", localtime);
  location = read(kSummer);
  EXPECT_EQ(location.gmtDelta & 0xFFFFFF, LibraryOffsetWord(kSummer));
  EXPECT_EQ(location.latitude, FractOf(1, 40, 42, 51));
  EXPECT_EQ(location.longitude, FractOf(-1, 74, 0, 23));

  // A link to an alias: the alias is followed.
  std::filesystem::remove(localtime);
  std::filesystem::create_symlink(db.zoneinfo() / "Asia/Calcutta", localtime);
  EXPECT_EQ(read(kSummer).longitude, FractOf(1, 88, 22));

  // A relative link into a database elsewhere: the name is what follows zoneinfo/.
  std::filesystem::remove(localtime);
  std::filesystem::create_symlink("../nowhere/zoneinfo/Australia/Adelaide", localtime);
  EXPECT_EQ(read(kSummer).longitude, FractOf(1, 138, 35));

  // A copied zone file has no name of its own; the timezone file names it.
  std::filesystem::remove(localtime);
  db.WriteTimezone("  Europe/Oslo \n");
  std::ofstream(localtime) << "TZif";
  location = read(kSummer);
  EXPECT_EQ(location.latitude, FractOf(1, 59, 55));
  EXPECT_EQ(location.longitude, FractOf(1, 10, 45));

  // TZ comes before all of it.
  ScopedEnv named("TZ", "America/New_York");
  location = read(kSummer);
  EXPECT_EQ(location.gmtDelta, SInt32(0x80FFC7C0u));
  EXPECT_EQ(location.latitude, FractOf(1, 40, 42, 51));
}

// The summer bit is set while the offset is the larger of the year's two, whatever the zone's
// rules call summer: Dublin's rules make winter time the "daylight" half.
TEST_F(Location, SummerBitWhileTheOffsetIsTheLargerOfTheYear) {
  struct Case {
    const char *tz;
    SInt64 instant;
    SInt32 offsetWord;
  };
  const Case cases[] = {
      {"Europe/Dublin", kWinter, 0},
      {"Europe/Dublin", kSummer, SInt32(0x80000000u | 3600)},
      {"Europe/London", kWinter, 0},
      {"Europe/London", kSummer, SInt32(0x80000000u | 3600)},
      {"Australia/Adelaide", kWinter, SInt32(0x80000000u | 37800)},
      {"Australia/Adelaide", kSummer, 34200},
      {"Asia/Kolkata", kSummer, 19800},
      {"<-05>5", kSummer, 0x00FFB9B0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.instant));
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(read(c.instant).gmtDelta, c.offsetWord);
  }
}

TEST_F(Location, ReadingLeavesTZAsItWas) {
  ScopedEnv tz("TZ", std::nullopt);
  ZoneDatabase db;
  db.WriteTimezone("Asia/Kolkata\n");
  read(kSummer);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
  ScopedEnv set("TZ", "Europe/Berlin");
  read(kSummer);
  EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");
}

// Readings on several threads never change the environment another thread reads, and each finds
// the zone's coordinates.
TEST_F(Location, ReadingsOnSeveralThreadsLeaveTheEnvironmentAlone) {
  ScopedEnv tz("TZ", std::nullopt);
  ZoneDatabase db;
  std::filesystem::create_symlink(db.zoneinfo() / "Europe/Oslo", db.etc() / "localtime");
  std::atomic<bool> done{false};
  std::atomic<long> sightings{0};
  std::thread watcher([&] {
    while (!done.load()) sightings += std::getenv("TZ") != nullptr;
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        MachineLocation location{};
        ReadLocation(&location);
        wrong += location.latitude != FractOf(1, 59, 55) || location.longitude != FractOf(1, 10, 45);
      }
    });
  for (std::thread &r : readers) r.join();
  done = true;
  watcher.join();
  EXPECT_EQ(sightings.load(), 0) << "TZ appeared while zones were read";
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Location, CoordinatesComeFromTheDatabaseNamedByTZDIR) {
  TempFolder db;
  db.file("zone1970.tab",
           "# comment\tline\n"
           "XX\t+4500+18000\tTest/Edge\tlongitude 180 is just beyond the largest Fract\n"
           "XX\t-9000-18000\tTest/South\n"
           "XX\t+1230-04515\tTest/Minutes\n"
           "XX\t+123456-0012345\tTest/Seconds\n"
           "XX\tbroken\tTest/Broken\n");
  ScopedEnv dir("TZDIR", db.path());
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
