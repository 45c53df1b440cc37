// A system library opened by its soname the first time one of its functions is wanted, so that a
// process that never needs it never maps it, and each function's address looked up once.
#ifndef ZKT_PLATFORM_LOADED_LIBRARY_H
#define ZKT_PLATFORM_LOADED_LIBRARY_H

#include <atomic>

namespace zkt {

class LoadedLibrary {
 public:
  explicit constexpr LoadedLibrary(const char *soname) : soname_(soname) {}
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;
  // Never closed: what it hands out may be held until the process ends.
  ~LoadedLibrary() = default;

  // The address of the function called name, or nullptr when the library or the function is
  // missing. The library is opened on the first call; a failed open is not tried again.
  void *Find(const char *name);

 private:
  const char *soname_;
  std::atomic<void *> handle_{nullptr};
  std::atomic<bool> missing_{false};
};

// The address of the function called name in library, looked up on the first call and kept in
// cache (one per function, so that every later call is one load). A missing function is looked
// up again each time; that costs nothing that matters, since every call then fails anyway.
inline void *LoadedAddress(LoadedLibrary &library, std::atomic<void *> &cache, const char *name) {
  void *address = cache.load(std::memory_order_acquire);
  if (address == nullptr) {
    address = library.Find(name);
    if (address != nullptr) cache.store(address, std::memory_order_release);
  }
  return address;
}

}  // namespace zkt

// The name as the library exports it, after the headers' own renaming (ICU's headers turn
// ucnv_open into ucnv_open_72, say, and the library exports that name): the expansion of the
// macro, not its spelling.
#define ZKT_EXPORTED_NAME_TEXT(name) #name
#define ZKT_EXPORTED_NAME(name) ZKT_EXPORTED_NAME_TEXT(name)

// The function declared by the library's headers as name, typed as they declare it, from library.
#define ZKT_LOADED_FUNCTION(library, name)                                            \
  ([]() {                                                                             \
    static std::atomic<void *> cache{nullptr};                                        \
    return reinterpret_cast<decltype(&name)>(                                         \
        ::zkt::LoadedAddress(library, cache, ZKT_EXPORTED_NAME(name)));               \
  }())

#endif
