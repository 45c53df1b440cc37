// Reading /proc/self/mountinfo: one line per mount, fields as proc(5) describes them.
#include "platform/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zkt::mounts {
namespace {

// mountinfo writes space, tab, newline and backslash in names as \ooo.
std::string Unescaped(const char *begin, const char *end) {
  std::string text;
  text.reserve(static_cast<size_t>(end - begin));
  for (const char *at = begin; at < end; ++at) {
    // Three characters must follow the backslash, so a cut-off escape is copied as it stands. A
    // first digit of 0 to 3 keeps the value within one byte: \040 gives 0, 32 and 0, together 32,
    // a space.
    if (*at == '\\' && end - at >= 4 && at[1] >= '0' && at[1] <= '3') {
      text += static_cast<char>(((at[1] - '0') << 6) | ((at[2] - '0') << 3) | (at[3] - '0'));
      at += 3;
    } else {
      text += *at;
    }
  }
  return text;
}

// The whole table: a read returns at most a page, so read until a read returns nothing.
bool ReadTable(std::string *table) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  table->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    table->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// Parses one line: "36 35 98:0 /root /mnt opts [optional fields] - type source super-options".
bool ParseLine(const char *line, const char *end, Mount *mount) {
  const char *fields[6];
  const char *ends[6];
  const char *at = line;
  // The first six fields stand at fixed places and must all be present; the second and sixth are
  // checked for presence but not kept.
  for (int i = 0; i < 6; ++i) {
    while (at < end && *at == ' ') ++at;
    fields[i] = at;
    while (at < end && *at != ' ') ++at;
    ends[i] = at;
    if (fields[i] == ends[i]) return false;
  }
  // Optional fields until the lone "-".
  const char *dash = nullptr;
  // The number of optional fields varies from line to line, so what comes after them can only be
  // found by searching for the separator.
  while (at < end) {
    while (at < end && *at == ' ') ++at;
    const char *word = at;
    while (at < end && *at != ' ') ++at;
    if (at - word == 1 && *word == '-') {
      dash = at;
      break;
    }
  }
  if (dash == nullptr) return false;
  const char *tail[3];
  const char *tailEnds[3];
  at = dash;
  // A field missing at the end of the line gives an empty range here, and so an empty string,
  // instead of failing the line.
  for (int i = 0; i < 3; ++i) {
    while (at < end && *at == ' ') ++at;
    tail[i] = at;
    while (at < end && *at != ' ') ++at;
    tailEnds[i] = at;
  }
  unsigned major = 0, minor = 0;
  // This is the last check that can reject the line, and nothing has been written to mount before
  // it, so a false result leaves the caller's record unchanged.
  if (std::sscanf(fields[2], "%u:%u", &major, &minor) != 2) return false;
  mount->id = std::strtoull(fields[0], nullptr, 10);
  mount->fileSystem = makedev(major, minor);
  mount->root = Unescaped(fields[3], ends[3]);
  mount->mountPoint = Unescaped(fields[4], ends[4]);
  mount->type = Unescaped(tail[0], tailEnds[0]);
  mount->source = Unescaped(tail[1], tailEnds[1]);
  mount->options = Unescaped(tail[2], tailEnds[2]);
  return true;
}

}  // namespace

bool MountOfId(uint64_t id, Mount *mount) {
  std::string table;
  if (!ReadTable(&table)) return false;
  // The trailing space makes the whole ID match: "36 " does not match a line that starts with "360
  // ".
  const std::string wanted = std::to_string(id) + " ";
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    if (table.compare(at, wanted.size(), wanted) == 0)
      return ParseLine(table.data() + at, table.data() + end, mount);
    at = end + 1;
  }
  return false;
}

bool AllMounts(std::vector<Mount> *mounts) {
  std::string table;
  if (!ReadTable(&table)) return false;
  mounts->clear();
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    Mount mount;
    // A line that does not parse is left out without failing the call, so true means the table was
    // read, not that each of its lines is in the list.
    if (ParseLine(table.data() + at, table.data() + end, &mount)) mounts->push_back(std::move(mount));
    at = end + 1;
  }
  return true;
}

bool MountIdOf(const std::string &path, uint64_t *id) {
  struct statx info;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0 ||
      !GaveMountId(info))
    return false;
  *id = info.stx_mnt_id;
  return true;
}

bool OptionValue(const std::string &options, const std::string &name, std::string *value) {
  for (size_t at = 0; at <= options.size();) {
    size_t end = options.find(',', at);
    if (end == std::string::npos) end = options.size();
    // The bound against end keeps the match inside this option. For lowerdir in
    // "lowerdir=/a,upperdir=/b", at is 0 and end is 11, the equals sign is at 8, and the value is
    // the 2 characters from 9.
    if (options.compare(at, name.size(), name) == 0 && at + name.size() < end && options[at + name.size()] == '=') {
      *value = options.substr(at + name.size() + 1, end - at - name.size() - 1);
      return true;
    }
    // An option without a value, such as "rw", counts as found with an empty value, so only the
    // result tells it from an absent one.
    if (options.compare(at, end - at, name) == 0 && end - at == name.size()) {
      value->clear();
      return true;
    }
    at = end + 1;
  }
  value->clear();
  return false;
}

}  // namespace zkt::mounts
