// Opening a system library on first use and looking up its functions.
#include "platform/loaded_library.h"

#include <dlfcn.h>

namespace zkt {

void *LoadedLibrary::Find(const char *name) {
  void *handle = handle_.load(std::memory_order_acquire);
  if (handle == nullptr) {
    if (missing_.load(std::memory_order_acquire)) return nullptr;
    // Two threads may both open it; dlopen counts the second and hands out the same handle.
    handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      missing_.store(true, std::memory_order_release);
      return nullptr;
    }
    handle_.store(handle, std::memory_order_release);
  }
  return dlsym(handle, name);
}

}  // namespace zkt
