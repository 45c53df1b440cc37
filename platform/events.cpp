/*
 * Turns a desktop setting into a tick count by trying a list of folders in order and stopping at
 * the first settings file that yields a usable number. The folder list is rebuilt from the
 * environment on each call and ends with a system folder held in process-wide state. That folder
 * can be replaced at run time, so a mutex guards both the read and the write. Files are parsed
 * outside the lock.
 */
#include "platform/events.h"
#include "platform/test_controls.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr long long kDefaultDoubleClickMs = 500;
constexpr const char *kSettingsFile = "/gtk-3.0/settings.ini";

struct SystemFolderSetting {
  std::mutex mutex;
  std::string path = "/etc";
};

SystemFolderSetting &TheSystemFolder() {
  // Allocated once and never freed, so the mutex and path stay usable even during static
  // destruction.
  static SystemFolderSetting *const setting = new SystemFolderSetting;
  return *setting;
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Parses a non-negative decimal number of milliseconds.
std::optional<long long> ParseMs(std::string_view text) {
  const std::string value(text);
  // strtoll would accept leading spaces or a sign, so the first character must already be a digit.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(value.c_str(), &end, 10);
  // Rejects overflow (errno set) and trailing text: "400" gives 400, "400ms" gives nothing.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return ms;
}

// gtk-double-click-time from the [Settings] group of a key file; nullopt when the file
// or the key is missing or the value is not a usable number. As in GTK's key files, the
// last assignment of the key counts.
std::optional<long long> ReadDoubleClickMs(const std::string &file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<long long> ms;
  std::string line;
  bool inSettings = false;
  while (std::getline(in, line)) {
    const std::string_view text = Trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      inSettings = text == "[Settings]";
      continue;
    }
    const auto equals = text.find('=');
    if (inSettings && equals != std::string_view::npos &&
        Trimmed(text.substr(0, equals)) == "gtk-double-click-time")
      ms = ParseMs(Trimmed(text.substr(equals + 1)));
  }
  // A later assignment that does not parse replaces an earlier good one with nullopt, and the
  // caller then moves on to the next folder.
  return ms;
}

std::string HomeFolder() {
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return {};
}

// The folders GTK reads settings.ini from, the one whose settings win first.
std::vector<std::string> SettingsFolders() {
  std::vector<std::string> folders;
  if (const char *configHome = std::getenv("XDG_CONFIG_HOME");
      configHome != nullptr && configHome[0] == '/') {
    folders.emplace_back(configHome);
  } else if (std::string home = HomeFolder(); !home.empty()) {
    folders.push_back(home + "/.config");
  }
  const char *configDirs = std::getenv("XDG_CONFIG_DIRS");
  const std::string_view dirs = configDirs != nullptr && *configDirs != '\0' ? configDirs : "/etc/xdg";
  std::string_view::size_type start = 0;
  // With "/a:/b" (size 5), start goes 0, 3, then 6, which ends the loop after the last entry.
  // Empty and relative entries are skipped.
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    const std::string_view entry = dirs.substr(start, colon - start);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    start = colon + 1;
  }
  SystemFolderSetting &system = TheSystemFolder();
  std::lock_guard<std::mutex> lock(system.mutex);
  folders.push_back(system.path);
  return folders;
}

}  // namespace

UInt32 GetDblTime(void) {
  long long ms = kDefaultDoubleClickMs;
  for (const std::string &folder : SettingsFolders()) {
    // Tests for presence, not value, so a setting of 0 also ends the search.
    if (std::optional<long long> setting = ReadDoubleClickMs(folder + kSettingsFile)) {
      ms = *setting;
      break;
    }
  }
  // Beyond this many milliseconds the tick count no longer fits anyway; capping first
  // keeps the arithmetic from overflowing.
  constexpr long long kMsCap = 100'000'000'000'000LL;
  if (ms > kMsCap) ms = kMsCap;
  // Adding 500 before dividing rounds to nearest: 500 ms gives 30500 / 1000 = 30, and 9 ms gives
  // 1040 / 1000 = 1.
  const long long ticks = (ms * 60 + 500) / 1000;
  constexpr long long kMaxTicks = std::numeric_limits<UInt32>::max();
  return static_cast<UInt32>(ticks > kMaxTicks ? kMaxTicks : ticks);
}

void ZKTPlatformSetSystemConfigFolder(const char *path) {
  SystemFolderSetting &system = TheSystemFolder();
  std::lock_guard<std::mutex> lock(system.mutex);
  // Null restores the default folder.
  system.path = path != nullptr ? path : "/etc";
}
