#include "platform/file_catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zkt::catalog {
namespace {

constexpr UInt32 kRefMark = 0x7A6B4652;  // 'zkFR'

struct Catalog {
  std::mutex mutex;
  std::vector<std::string> paths;  // catalog id n is paths[n - 1]
  std::unordered_map<std::string, UInt32> ids;
};

// Never freed, so FSRefs stay resolvable during static destruction too.
Catalog &TheCatalog() {
  static Catalog *const catalog = new Catalog;
  return *catalog;
}

OSStatus StatusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return fnfErr;
    case EACCES: return permErr;
    case ENAMETOOLONG: return bdNamErr;
    default: return ioErr;
  }
}

}  // namespace

Resolved Resolve(const std::string &path) {
  char *canonical = realpath(path.c_str(), nullptr);
  if (canonical == nullptr) return {StatusForErrno(errno), {}, false};
  std::string result(canonical);
  std::free(canonical);
  struct stat info;
  if (stat(result.c_str(), &info) != 0) return {StatusForErrno(errno), {}, false};
  return {noErr, std::move(result), S_ISDIR(info.st_mode)};
}

void MakeRef(const std::string &canonicalPath, FSRef *ref) {
  Catalog &catalog = TheCatalog();
  UInt32 id;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto [it, inserted] = catalog.ids.try_emplace(canonicalPath, 0);
    if (inserted) {
      catalog.paths.push_back(canonicalPath);
      it->second = static_cast<UInt32>(catalog.paths.size());
    }
    id = it->second;
  }
  std::memset(ref->hidden, 0, sizeof ref->hidden);
  std::memcpy(ref->hidden, &kRefMark, sizeof kRefMark);
  std::memcpy(ref->hidden + sizeof kRefMark, &id, sizeof id);
}

std::optional<std::string> PathOf(const FSRef *ref) {
  UInt32 mark;
  UInt32 id;
  std::memcpy(&mark, ref->hidden, sizeof mark);
  std::memcpy(&id, ref->hidden + sizeof mark, sizeof id);
  if (mark != kRefMark) return std::nullopt;
  Catalog &catalog = TheCatalog();
  std::lock_guard<std::mutex> lock(catalog.mutex);
  if (id == 0 || id > catalog.paths.size()) return std::nullopt;
  return catalog.paths[id - 1];
}

}  // namespace zkt::catalog
