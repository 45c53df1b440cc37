#include "platform/location.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct LocationSettings {
  std::mutex mutex;
  std::optional<MachineLocation> injected;
  std::optional<SInt64> instant;
  std::string folder = "/etc";
};

LocationSettings &Settings() {
  static LocationSettings *const settings = new LocationSettings;
  return *settings;
}

// The zone as the C library takes it in TZ, and its name in the zone database ("" for none).
struct Zone {
  std::string spec;
  std::string name;
};

// The zone name within a path into the zone database, or "" when it is not in one.
std::string NameInDatabase(std::string_view path) {
  const auto at = path.rfind("zoneinfo/");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(at + 9));
}

std::string Trimmed(const std::string &text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Zone SystemZone(const std::string &folder) {
  if (const char *tz = std::getenv("TZ")) {
    std::string_view value = tz;
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    return {tz, !value.empty() && value.front() == '/' ? NameInDatabase(value) : std::string(value)};
  }
  const std::string localtime = folder + "/localtime";
  struct stat info;
  if (lstat(localtime.c_str(), &info) == 0) {
    std::string name;
    if (S_ISLNK(info.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = readlink(localtime.c_str(), target.data(), target.size());
      if (n > 0) name = NameInDatabase(std::string_view(target.data(), size_t(n)));
    }
    return {":" + localtime, name};
  }
  std::ifstream file(folder + "/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    const std::string name = Trimmed(line);
    if (!name.empty()) return {":" + name, name};
  }
  return {"UTC0", ""};
}

// The offset from GMT and whether summer time is in effect, at `instant` in `zone`. The C
// library reads its zone from TZ only, so TZ is set to the zone for the moment of the reading.
struct Offset {
  long seconds = 0;
  bool summer = false;
};

Offset OffsetAt(const Zone &zone, time_t instant) {
  static std::mutex environment;
  std::lock_guard<std::mutex> lock(environment);
  const char *current = std::getenv("TZ");
  const std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
  const bool swap = !saved || *saved != zone.spec;
  if (swap) setenv("TZ", zone.spec.c_str(), 1);
  tzset();
  tm local{};
  Offset offset;
  if (localtime_r(&instant, &local) != nullptr) {
    offset.seconds = local.tm_gmtoff;
    offset.summer = local.tm_isdst > 0;
  }
  if (swap) {
    if (saved)
      setenv("TZ", saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  return offset;
}

// Degrees from ISO 6709 +-DDMM, +-DDMMSS (latitude) or +-DDDMM, +-DDDMMSS (longitude).
std::optional<double> Degrees(std::string_view text, size_t degreeDigits) {
  if (text.size() != 1 + degreeDigits + 2 && text.size() != 1 + degreeDigits + 4) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  double parts[3] = {0, 0, 0};
  size_t at = 1;
  for (size_t part = 0; at < text.size(); ++part) {
    const size_t width = part == 0 ? degreeDigits : 2;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    parts[part] = value;
    at += width;
  }
  const double degrees = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  return text[0] == '-' ? -degrees : degrees;
}

// Degrees / 90 as a Fract, rounded to nearest; 180 degrees of longitude, 2.0, is one step beyond
// the largest Fract and stops there.
Fract FractOfDegrees(double degrees) {
  const double scaled = std::round(degrees / 90.0 * 1073741824.0);
  if (scaled >= 2147483647.0) return 0x7FFFFFFF;
  if (scaled <= -2147483648.0) return Fract(-2147483647 - 1);
  return Fract(scaled);
}

// The zone's coordinates from zone1970.tab, or nothing.
bool ReadCoordinates(const std::string &name, Fract *latitude, Fract *longitude) {
  if (name.empty()) return false;
  const char *tzdir = std::getenv("TZDIR");
  const std::string folder = tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo";
  std::ifstream table(folder + "/zone1970.tab");
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    auto tab3 = line.find('\t', tab2 + 1);
    if (tab3 == std::string::npos) tab3 = line.size();
    if (std::string_view(line).substr(tab2 + 1, tab3 - tab2 - 1) != name) continue;
    const std::string_view coordinates = std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1);
    const auto split = coordinates.find_first_of("+-", 1);
    if (split == std::string_view::npos) return false;
    const auto lat = Degrees(coordinates.substr(0, split), 2);
    const auto lon = Degrees(coordinates.substr(split), 3);
    if (!lat || !lon) return false;
    *latitude = FractOfDegrees(*lat);
    *longitude = FractOfDegrees(*lon);
    return true;
  }
  return false;
}

}  // namespace

void ReadLocation(MachineLocation *location) {
  if (location == nullptr) return;
  LocationSettings &settings = Settings();
  std::string folder;
  std::optional<SInt64> instant;
  {
    std::lock_guard<std::mutex> lock(settings.mutex);
    if (settings.injected) {
      *location = *settings.injected;
      return;
    }
    folder = settings.folder;
    instant = settings.instant;
  }
  const Zone zone = SystemZone(folder);
  const Offset offset = OffsetAt(zone, instant ? time_t(*instant) : time(nullptr));
  Fract latitude = 0, longitude = 0;
  if (!ReadCoordinates(zone.name, &latitude, &longitude)) latitude = longitude = 0;
  location->latitude = latitude;
  location->longitude = longitude;
  location->gmtDelta = SInt32((uint32_t(offset.seconds) & 0x00FFFFFFu) | (offset.summer ? 0x80000000u : 0u));
}

double Frac2X(Fract x) { return double(x) / 1073741824.0; }

void ZKTPlatformSetLocation(const MachineLocation *location) {
  LocationSettings &settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.injected = location ? std::optional<MachineLocation>(*location) : std::nullopt;
}

void ZKTPlatformSetLocationInstant(const SInt64 *unixSeconds) {
  LocationSettings &settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.instant = unixSeconds ? std::optional<SInt64>(*unixSeconds) : std::nullopt;
}

void ZKTPlatformSetTimeZoneFolder(const char *path) {
  LocationSettings &settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.folder = path != nullptr ? path : "/etc";
}
