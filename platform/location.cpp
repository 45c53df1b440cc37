#include "platform/location.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/location_test_controls.h"

namespace {

struct LocationSettings {
  // Held for a whole reading: the name, the tables and the C library's zone are taken together.
  std::mutex mutex;
  std::optional<MachineLocation> injected;
  std::optional<SInt64> instant;
  std::optional<std::string> zoneinfo, localtime, timezone;
};

LocationSettings &Settings() {
  static LocationSettings *const settings = new LocationSettings;
  return *settings;
}

// The files one reading names the zone from.
struct ZoneFiles {
  std::string zoneinfo, localtime, timezone;
};

ZoneFiles FilesOf(const LocationSettings &settings) {
  ZoneFiles files;
  if (settings.zoneinfo) {
    files.zoneinfo = *settings.zoneinfo;
  } else {
    const char *tzdir = std::getenv("TZDIR");
    files.zoneinfo = tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo";
  }
  files.localtime = settings.localtime.value_or("/etc/localtime");
  files.timezone = settings.timezone.value_or("/etc/timezone");
  return files;
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::optional<std::string> LinkTarget(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || size_t(n) >= target.size()) return std::nullopt;
  target.resize(size_t(n));
  if (target.front() == '/') return target;
  return (std::filesystem::path(path).parent_path() / target).lexically_normal().string();
}

// The name of a zone file: its path inside the database, found by following links as far as
// needed; else what follows "zoneinfo/" in the path as written. "" for none.
std::string NameOfFile(const std::string &path, const std::string &zoneinfo) {
  const std::string root = zoneinfo.empty() || zoneinfo.back() == '/' ? zoneinfo : zoneinfo + "/";
  std::string at = std::filesystem::path(path).lexically_normal().string();
  for (int hops = 0; hops < 8; ++hops) {
    if (!root.empty() && at.compare(0, root.size(), root) == 0) return at.substr(root.size());
    const std::optional<std::string> next = LinkTarget(at);
    if (!next) break;
    at = *next;
  }
  const auto marker = at.rfind("zoneinfo/");
  return marker == std::string::npos ? std::string() : at.substr(marker + 9);
}

// The zone's name: TZ's when TZ is set, else the localtime link's, else the timezone file's.
std::string ZoneName(const char *tz, const ZoneFiles &files) {
  if (tz != nullptr) {
    std::string_view value = tz;
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (!value.empty() && value.front() == '/') return NameOfFile(std::string(value), files.zoneinfo);
    return std::string(value);
  }
  struct stat info;
  if (lstat(files.localtime.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    const std::string name = NameOfFile(files.localtime, files.zoneinfo);
    if (!name.empty()) return name;
  }
  std::ifstream file(files.timezone);
  std::string line;
  if (file && std::getline(file, line)) return Trimmed(line);
  return {};
}

// The offset the C library reports at `instant`, and whether it is the larger of the two the
// zone has in that year. tm_isdst is not used: a zone whose database rule makes winter the
// "daylight" half (Europe/Dublin) reports it set in winter.
struct Offset {
  long seconds = 0;
  bool summer = false;
};

Offset OffsetAt(time_t instant) {
  tzset();
  Offset offset;
  tm local{};
  if (localtime_r(&instant, &local) == nullptr) return offset;
  offset.seconds = local.tm_gmtoff;
  tm utc{};
  if (gmtime_r(&instant, &utc) == nullptr) return offset;
  // The middle of every month of the year meets both halves of any summer-time rule.
  long least = offset.seconds, most = offset.seconds;
  for (int month = 0; month < 12; ++month) {
    tm middle{};
    middle.tm_year = utc.tm_year;
    middle.tm_mon = month;
    middle.tm_mday = 15;
    middle.tm_hour = 12;
    const time_t sample = timegm(&middle);
    tm sampled{};
    if (sample == time_t(-1) || localtime_r(&sample, &sampled) == nullptr) continue;
    least = std::min(least, long(sampled.tm_gmtoff));
    most = std::max(most, long(sampled.tm_gmtoff));
  }
  offset.summer = most != least && offset.seconds == most;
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

struct Coordinates {
  Fract latitude = 0, longitude = 0;
};

// The zone's line in a table laid out as zone.tab and zone1970.tab are (codes, coordinates,
// name, comments, separated by tabs). A line whose coordinates do not read gives none.
std::optional<Coordinates> FromTable(const std::string &table, const std::string &name) {
  std::ifstream file(table);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    auto tab3 = line.find('\t', tab2 + 1);
    if (tab3 == std::string::npos) tab3 = line.size();
    if (std::string_view(line).substr(tab2 + 1, tab3 - tab2 - 1) != name) continue;
    const std::string_view text = std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1);
    const auto split = text.find_first_of("+-", 1);
    if (split == std::string_view::npos) return std::nullopt;
    const auto lat = Degrees(text.substr(0, split), 2);
    const auto lon = Degrees(text.substr(split), 3);
    if (!lat || !lon) return std::nullopt;
    return Coordinates{FractOfDegrees(*lat), FractOfDegrees(*lon)};
  }
  return std::nullopt;
}

// The zone an alias stands for: the database file it links to, else its Link line in
// `backward` ("Link TARGET ALIAS"). "" for none.
std::string AliasTarget(const std::string &name, const std::string &zoneinfo) {
  if (const std::optional<std::string> link = LinkTarget(zoneinfo + "/" + name)) {
    const std::string target = NameOfFile(*link, zoneinfo);
    if (!target.empty()) return target;
  }
  std::ifstream file(zoneinfo + "/backward");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string kind, target, alias;
    if (words >> kind >> target >> alias && kind == "Link" && alias == name) return target;
  }
  return {};
}

std::optional<Coordinates> CoordinatesOf(std::string name, const std::string &zoneinfo) {
  // An alias may name another alias; a loop of them ends here.
  for (int hops = 0; hops < 8 && !name.empty(); ++hops) {
    for (const char *tree : {"posix/", "right/"})
      if (name.compare(0, std::strlen(tree), tree) == 0) name.erase(0, std::strlen(tree));
    if (auto found = FromTable(zoneinfo + "/zone.tab", name)) return found;
    if (auto found = FromTable(zoneinfo + "/zone1970.tab", name)) return found;
    name = AliasTarget(name, zoneinfo);
  }
  return std::nullopt;
}

}  // namespace

void ReadLocation(MachineLocation *location) {
  if (location == nullptr) return;
  LocationSettings &settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  if (settings.injected) {
    *location = *settings.injected;
    return;
  }
  const ZoneFiles files = FilesOf(settings);
  const std::string name = ZoneName(std::getenv("TZ"), files);
  const Offset offset = OffsetAt(settings.instant ? time_t(*settings.instant) : time(nullptr));
  const Coordinates coordinates = name.empty() ? Coordinates{} : CoordinatesOf(name, files.zoneinfo).value_or(Coordinates{});
  location->latitude = coordinates.latitude;
  location->longitude = coordinates.longitude;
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

void ZKTPlatformSetTimeZoneFiles(const char *zoneinfo, const char *localtime, const char *timezone) {
  const auto path = [](const char *p) { return p != nullptr ? std::optional<std::string>(p) : std::nullopt; };
  LocationSettings &settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.zoneinfo = path(zoneinfo);
  settings.localtime = path(localtime);
  settings.timezone = path(timezone);
}
