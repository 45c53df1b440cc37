#include "validator/registration_capture.h"

#include <dlfcn.h>

#include <cstdio>

#include "host/registration/definitions.h"

namespace zkthost {

ModuleImage::ModuleImage(const void *anyAddressInside) {
  Dl_info info;
  if (dladdr(anyAddressInside, &info) != 0) base_ = info.dli_fbase;
}

bool ModuleImage::contains(const void *address) const {
  Dl_info info;
  return base_ != nullptr && address != nullptr && dladdr(address, &info) != 0 && info.dli_fbase == base_;
}

bool ModuleImage::contains(const void *start, std::size_t bytes) const {
  if (bytes == 0) return contains(start);
  const auto first = reinterpret_cast<uintptr_t>(start);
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

Loaded LoadAndCapture(Host &host, const std::string &path, std::vector<CapturedRecord> *records, ModuleImage *image,
                      std::string *error) {
  const bool loaded = host.loadModule(path, error);
  // Whether the loader got as far as mapping the module tells a module without its entry point
  // from one that does not load at all. The handle is not closed: the host keeps its module.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!loaded) return handle != nullptr ? Loaded::NoEntryPoint : Loaded::NotLoadable;
  if (handle != nullptr) *image = ModuleImage(dlsym(handle, "REALPluginMain"));
  const Registry &registry = host.registry();
  size_t classes = 0, extensions = 0, methods = 0;
  for (const RegistrationEvent &e : registry.events()) {
    switch (e.kind) {
      case RegistrationEvent::Kind::PluginVersion:
        records->push_back({CapturedRecord::Kind::Version, nullptr, int32_t(e.value), 0});
        break;
      case RegistrationEvent::Kind::Class:
        if (classes < registry.pluginClasses().size())
          records->push_back(
              {CapturedRecord::Kind::Class, registry.pluginClasses()[classes++]->record.address, 0, e.value});
        break;
      case RegistrationEvent::Kind::Extension:
        if (extensions < registry.extensions().size())
          records->push_back(
              {CapturedRecord::Kind::Extension, registry.extensions()[extensions++].record.address, 0, 0});
        break;
      case RegistrationEvent::Kind::Method:
        if (methods < registry.globalMethods().size())
          records->push_back({CapturedRecord::Kind::Method, registry.globalMethods()[methods++].record.address, 0, 0});
        break;
      case RegistrationEvent::Kind::Refused: break;
    }
  }
  return Loaded::Yes;
}

}  // namespace zkthost
