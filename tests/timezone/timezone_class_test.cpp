// TimeZoneZKT as script code uses it: made by the host, its six read-only properties read back,
// from a location record the test injects and from the system's zone as TZ names it.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <fstream>
#include <string>

#include "platform/location.h"
#include "platform/location_test_controls.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/host_fixture.h"

using zkt::test::ScopedEnv;
using zkthost::Value;

namespace {

// The three parts add up to the total and share its sign: -12600 is -3 hours and -30 minutes, not
// -4 hours and 30 minutes.
struct Parts {
  int64_t total, hours, minutes, seconds;
};

}  // namespace

class TimeZoneClass : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  // The injected location and instant belong to the platform layer and outlive the fixture, so
  // they are cleared here to keep them out of the next test.
  void TearDown() override {
    ZKTPlatformSetLocation(nullptr);
    ZKTPlatformSetLocationInstant(nullptr);
    HostTest::TearDown();
  }
  // The location in force at this call is the one the object will report, so a test has to inject
  // its location first.
  Value make() {
    Value zone = host.newObject("TimeZoneZKT");
    EXPECT_EQ(zone.className(), "TimeZoneZKT");
    return zone;
  }
  // A failed read is recorded and its result still returned, so the caller's remaining checks go
  // on.
  Value get(const Value &object, const char *name) {
    zkthost::CallResult r = host.getProperty(object, name);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error;
    return r.result;
  }
  Parts parts(const Value &zone) {
    return {get(zone, "GmtDeltaTotalseconds").asInteger(), get(zone, "GmtDeltaHours").asInteger(),
            get(zone, "GmtDeltaMinutes").asInteger(), get(zone, "GmtDeltaSeconds").asInteger()};
  }
  void expectParts(const Value &zone, const Parts &expected) {
    const Parts p = parts(zone);
    EXPECT_EQ(p.total, expected.total);
    EXPECT_EQ(p.hours, expected.hours);
    EXPECT_EQ(p.minutes, expected.minutes);
    EXPECT_EQ(p.seconds, expected.seconds);
  }
};

// The offset is the low 24 bits read as a signed number. 0xFFB9B0 is 16759216, and less 2^24 that
// is -18000, five hours behind. 0x7FFFFF and 0x800000 are the two ends of the range.
TEST_F(TimeZoneClass, OffsetWordBecomesSignedTotalAndParts) {
  struct Case {
    uint32_t word;
    Parts expected;
  };
  const Case cases[] = {
      {0x00FFB9B0, {-18000, -5, 0, 0}},
      {0x80FFB9B0, {-18000, -5, 0, 0}},  // the top byte plays no part
      {19800, {19800, 5, 30, 0}},
      {0x00FFCEC8, {-12600, -3, -30, 0}},
      {0x00FFF1F1, {-3599, 0, -59, -59}},
      {0x007FFFFF, {8388607, 2330, 10, 7}},
      {0x00800000, {-8388608, -2330, -10, -8}},
      {0xFF800000, {-8388608, -2330, -10, -8}},
      {0x7F000000, {0, 0, 0, 0}},
      {0x00000001, {1, 0, 0, 1}},
      {0x00FFFFFF, {-1, 0, 0, -1}},
      {3661, {3661, 1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.word);
    const MachineLocation location{0, 0, SInt32(c.word)};
    ZKTPlatformSetLocation(&location);
    Value zone = make();
    // The division truncates toward zero: -3599 gives 0 hours, -59 minutes and -59 seconds, so a
    // negative offset can have zero hours.
    expectParts(zone, c.expected);
  }
}

// A Fract is a signed 32-bit number with 30 fraction bits: 0x20000000 / 2^30 = 0.5, and 0xC0000000
// is -1.0. The properties give this number as it is and not in degrees, where 0.5 would be 45.
TEST_F(TimeZoneClass, LatitudeAndLongitudeAreTheFractsUnscaled) {
  struct Case {
    uint32_t latitude, longitude;
    double lat, lon;
  };
  const Case cases[] = {
      {0x20000000, 0xC0000000, 0.5, -1.0},
      {0x40000000, 0x80000000, 1.0, -2.0},
      {0, 0x7FFFFFFF, 0.0, 2.0 - std::ldexp(1.0, -30)},
      {0x10000000, 0xF0000000, 0.25, -0.25},
  };
  for (const Case &c : cases) {
    const MachineLocation location{Fract(c.latitude), Fract(c.longitude), 0};
    ZKTPlatformSetLocation(&location);
    Value zone = make();
    EXPECT_EQ(get(zone, "Latitude").type(), Value::Type::Double);
    // Exact comparison works here, as a double holds each 32-bit number divided by a power of two
    // without rounding.
    EXPECT_EQ(get(zone, "Latitude").asDouble(), c.lat);
    EXPECT_EQ(get(zone, "Longitude").asDouble(), c.lon);
  }
}

TEST_F(TimeZoneClass, ValuesAreReadOnceWhenTheObjectIsMade) {
  const MachineLocation first{0x20000000, 0, 19800};
  ZKTPlatformSetLocation(&first);
  Value zone = make();
  const MachineLocation second{0x40000000, 0, 3600};
  // The location changes after the first object exists: that object keeps its old values, and only
  // one made afterwards sees the new ones.
  ZKTPlatformSetLocation(&second);
  EXPECT_EQ(get(zone, "GmtDeltaTotalseconds").asInteger(), 19800);
  EXPECT_EQ(get(zone, "Latitude").asDouble(), 0.5);
  Value fresh = make();
  EXPECT_EQ(get(fresh, "GmtDeltaTotalseconds").asInteger(), 3600);
  EXPECT_EQ(get(fresh, "Latitude").asDouble(), 1.0);
}

TEST_F(TimeZoneClass, PropertiesRefuseAssignment) {
  const MachineLocation location{0x20000000, 0x20000000, 19800};
  ZKTPlatformSetLocation(&location);
  Value zone = make();
  for (const char *name : {"GmtDeltaTotalseconds", "GmtDeltaSeconds", "GmtDeltaMinutes", "GmtDeltaHours"}) {
    // The assigned values differ from the injected ones, so the reads at the end would show an
    // assignment that was refused in words but still took effect.
    zkthost::CallResult r = host.setProperty(zone, name, Value::integer(7));
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error, std::string("property ") + name + " is read-only");
  }
  for (const char *name : {"Latitude", "Longitude"}) {
    zkthost::CallResult r = host.setProperty(zone, name, Value::number(0.25));
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error, std::string("property ") + name + " is read-only");
  }
  EXPECT_EQ(get(zone, "GmtDeltaTotalseconds").asInteger(), 19800);
  EXPECT_EQ(get(zone, "Latitude").asDouble(), 0.5);
}

// The system's zone as TZ names it, at instants in northern winter and summer.
TEST_F(TimeZoneClass, SystemZoneFromTZ) {
  constexpr SInt64 kJanuary = 1736942400;  // 2025-01-15 12:00 UTC
  constexpr SInt64 kJuly = 1752580800;     // 2025-07-15 12:00 UTC
  struct Case {
    const char *zone;
    SInt64 instant;
    Parts expected;
    // The digits are degrees, minutes and, in the longer form, seconds: -0740023 is 74 degrees, 0
    // minutes and 23 seconds west.
    const char *coordinates;  // as zone1970.tab writes them, "" for none
    double lat, lon;          // degrees
  };
  // The minus sign stands before the whole sum, because minutes and seconds lead away from zero as
  // well. Adelaide has its larger offset in January, which checks that summer time is not tied to
  // the northern summer.
  const Case cases[] = {
      {"Asia/Kolkata", kJuly, {19800, 5, 30, 0}, "+2232+08822", 22 + 32 / 60.0, 88 + 22 / 60.0},
      {"America/New_York", kJanuary, {-18000, -5, 0, 0}, "+404251-0740023", 40 + 42 / 60.0 + 51 / 3600.0,
       -(74 + 23 / 3600.0)},
      {"America/New_York", kJuly, {-14400, -4, 0, 0}, "+404251-0740023", 40 + 42 / 60.0 + 51 / 3600.0,
       -(74 + 23 / 3600.0)},
      {"Australia/Adelaide", kJanuary, {37800, 10, 30, 0}, "-3455+13835", -(34 + 55 / 60.0), 138 + 35 / 60.0},
      {"Australia/Adelaide", kJuly, {34200, 9, 30, 0}, "-3455+13835", -(34 + 55 / 60.0), 138 + 35 / 60.0},
      {"Etc/UTC", kJuly, {0, 0, 0, 0}, "", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.instant));
    ScopedEnv tz("TZ", c.zone);
    // Fixing the instant makes the expected offset independent of the day the test runs.
    ZKTPlatformSetLocationInstant(&c.instant);

    // The offset is the C library's for the zone at that instant.
    tzset();
    time_t t = time_t(c.instant);
    tm local{};
    // localtime_r need not look at TZ again by itself, so tzset has to come first for each new
    // zone.
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(local.tm_gmtoff, c.expected.total);

    // The coordinates are the zone database's.
    if (*c.coordinates) {
      // Zones without coordinates, like Etc/UTC, skip this lookup. For the others the table must
      // be installed: if it cannot be opened no line is found, and the assertion below stops the
      // test.
      std::ifstream table("/usr/share/zoneinfo/zone1970.tab");
      std::string line;
      bool found = false;
      while (std::getline(table, line))
        found |= line.find(std::string("\t") + c.coordinates + "\t" + c.zone) != std::string::npos;
      ASSERT_TRUE(found) << "zone1970.tab lists " << c.zone << " at " << c.coordinates;
    }

    Value zone = make();
    expectParts(zone, c.expected);
    // One Fract step is 90 / 2^30 degrees.
    EXPECT_NEAR(get(zone, "Latitude").asDouble() * 90.0, c.lat, 90.0 / 1073741824.0);
    // Longitude uses the same scale of 90 degrees to 1.0, so 180 degrees would be 2.0. Most
    // coordinates fall between two Fract steps, which is why a difference of one step is allowed.
    EXPECT_NEAR(get(zone, "Longitude").asDouble() * 90.0, c.lon, 90.0 / 1073741824.0);
  }
}
