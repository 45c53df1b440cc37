// The catalog's paths: canonical forms, leaves, folders, and the File Manager error of a failed
// system call on one.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_catalog.h"

namespace zkt::catalog {

OSStatus StatusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return fnfErr;
    case EACCES: return permErr;
    case ENAMETOOLONG: return bdNamErr;
    default: return ioErr;
  }
}

std::string_view Leaf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

Resolved Resolve(const std::string &path, bool followLeaf) {
  if (path.empty()) return {fnfErr, {}, false};
  std::string result;
  if (followLeaf) {
    char *canonical = realpath(path.c_str(), nullptr);
    if (canonical == nullptr) return {StatusForErrno(errno), {}, false};
    result = canonical;
    std::free(canonical);
  } else {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string leaf(Leaf(trimmed));
    if (leaf.empty() || leaf == "." || leaf == "..") return Resolve(trimmed, true);
    const size_t slash = trimmed.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    Resolved parent = Resolve(folder, true);
    if (parent.status != noErr) return parent;
    result = parent.path == "/" ? "/" + leaf : parent.path + "/" + leaf;
  }
  struct stat info;
  if (lstat(result.c_str(), &info) != 0) return {StatusForErrno(errno), {}, false};
  return {noErr, std::move(result), S_ISDIR(info.st_mode)};
}

std::string Join(const std::string &folder, const std::string &leaf) {
  return folder == "/" ? "/" + leaf : folder + "/" + leaf;
}

}  // namespace zkt::catalog
