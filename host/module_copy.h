// A private copy of a plug-in module in the system's temporary folder, for loading a module that
// the process has loaded already: the dynamic loader hands out a loaded module again, caches and
// all, while a copy is a module of its own. The copy is removed when this object goes.
#pragma once

#include <string>

namespace zkthost {

class ModuleCopy {
 public:
  ModuleCopy() = default;
  ~ModuleCopy();
  ModuleCopy(const ModuleCopy &) = delete;
  ModuleCopy &operator=(const ModuleCopy &) = delete;

  // Copies exactly `size` bytes of the regular file at `source`; false with `error` when the copy
  // cannot be made in full.
  bool make(const std::string &source, long long size, std::string *error);
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zkthost
