/*
 * Loads a plug-in module and runs its entry point with a resolver that hands out watchers in place
 * of four registration services. A watcher appends what it was given to the caller's vector, then
 * forwards the call to the host's own service. The services take no context argument, so the
 * vector and the real service addresses sit in file-level variables, set by RunEntryPoint and
 * WatchingResolve. LoadModule has to succeed before RunEntryPoint, which calls the address it
 * found.
 */
#include "cli/registration_capture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/plugin_records.h"

namespace zkthost {
namespace {

// One load per process: the watchers below have nowhere else to keep what they see.
std::vector<CapturedRecord> *gCaptured = nullptr;
bool gKnowsNothing = false;
// The host's own services, each filled in by WatchingResolve just before it gives out the matching
// watcher, so a watcher obtained that way has a target.
void *gVersionService = nullptr;
void *gClassService = nullptr;
void *gExtensionService = nullptr;
void *gMethodService = nullptr;

void WatchVersion(int32_t version) {
  // Kept before forwarding, so the entry stands whatever the service then does with it.
  gCaptured->push_back({CapturedRecord::Kind::Version, nullptr, version, 0});
  reinterpret_cast<void (*)(int32_t)>(gVersionService)(version);
}

void WatchClass(void *record) {
  const auto *r = static_cast<const ClassRecord *>(record);
  // The size is read before the host sees the record; a null record is kept with size 0 and still
  // forwarded.
  gCaptured->push_back({CapturedRecord::Kind::Class, record, 0, r != nullptr ? r->dataSize : 0});
  reinterpret_cast<void (*)(void *)>(gClassService)(record);
}

void WatchExtension(void *record) {
  gCaptured->push_back({CapturedRecord::Kind::Extension, record, 0, 0});
  reinterpret_cast<void (*)(void *)>(gExtensionService)(record);
}

void WatchMethod(const void *record) {
  gCaptured->push_back({CapturedRecord::Kind::Method, record, 0, 0});
  reinterpret_cast<void (*)(const void *)>(gMethodService)(record);
}

void *WatchingResolve(const char *name) {
  if (gKnowsNothing) return nullptr;
  // The host is asked first, so a service it withholds stays null for the plug-in too.
  void *service = Host::resolve(name);
  if (service == nullptr) return nullptr;
  struct Watched {
    const char *name;
    void **real;
    void *watcher;
  };
  const Watched watched[] = {
      {"RegisterPluginVersion", &gVersionService, reinterpret_cast<void *>(&WatchVersion)},
      {"PluginRegisterClass", &gClassService, reinterpret_cast<void *>(&WatchClass)},
      {"PluginRegisterClassExtension", &gExtensionService, reinterpret_cast<void *>(&WatchExtension)},
      {"PluginRegisterMethod", &gMethodService, reinterpret_cast<void *>(&WatchMethod)},
  };
  for (const Watched &w : watched)
    if (std::strcmp(name, w.name) == 0) {
      *w.real = service;
      return w.watcher;
    }
  return service;
}

}  // namespace

ModuleImage::ModuleImage(const void *anyAddressInside) {
  Dl_info info;
  // dladdr returns 0 on failure; base_ then stays null and contains() is false for every address.
  if (dladdr(anyAddressInside, &info) != 0) base_ = info.dli_fbase;
}

bool ModuleImage::contains(const void *address) const {
  Dl_info info;
  return base_ != nullptr && address != nullptr && dladdr(address, &info) != 0 && info.dli_fbase == base_;
}

bool ModuleImage::contains(const void *start, std::size_t bytes) const {
  if (bytes == 0) return contains(start);
  const auto first = reinterpret_cast<uintptr_t>(start);
  // Rejects a range that wraps past the top of the address space. Otherwise the first and last
  // bytes are tested: 16 bytes at 0x1000 test 0x1000 and 0x100f.
  if (first + (bytes - 1) < first) return false;
  return contains(start) && contains(reinterpret_cast<const void *>(first + (bytes - 1)));
}

std::string ModuleImage::offsetOf(const void *address) const {
  if (address == nullptr) return "0";
  if (address == kDirectAccess) return "-1";
  if (!contains(address)) return "outside";
  char text[32];
  std::snprintf(text, sizeof text, "+0x%zx",
                size_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_)));
  return text;
}

Loaded LoadModule(const std::string &path, LoadedModule *module, std::string *error) {
  // A name without a slash would be searched for in the library folders, not taken as a file.
  const std::string file = std::filesystem::absolute(path).string();
  // RTLD_NOW makes an unresolved function fail here, not midway through registration. The handle
  // is not closed, so captured pointers into the module stay mapped.
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return Loaded::NotLoadable;
  }
  module->entry = dlsym(handle, "REALPluginMain");
  if (module->entry == nullptr) {
    *error = "the module does not export REALPluginMain";
    return Loaded::NoEntryPoint;
  }
  module->image = ModuleImage(module->entry);
  return Loaded::Yes;
}

void RunEntryPoint(const LoadedModule &module, Resolver resolver, std::vector<CapturedRecord> *records) {
  // Entries are appended without clearing the vector, which must outlive any later registration
  // call.
  gCaptured = records;
  gKnowsNothing = resolver == Resolver::KnowsNothing;
  reinterpret_cast<Host::PluginMain>(module.entry)(&WatchingResolve);
}

bool LoadAndRegister(const std::string &path, Resolver resolver, std::vector<CapturedRecord> *records,
                     ModuleImage *image, std::string *error) {
  LoadedModule module;
  // On failure, records and image are left untouched.
  if (LoadModule(path, &module, error) != Loaded::Yes) return false;
  RunEntryPoint(module, resolver, records);
  *image = module.image;
  return true;
}

}  // namespace zkthost
