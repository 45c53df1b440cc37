#include "validator/registration_capture.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/registration/definitions.h"

namespace zkthost {

ModuleImage::ModuleImage(void *moduleHandle) {
  link_map *map = nullptr;
  if (moduleHandle == nullptr || dlinfo(moduleHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  struct Search {
    const link_map *map;
    ModuleImage *image;
  } search{map, this};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (info->dlpi_addr != s->map->l_addr || info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, s->map->l_name) != 0)
          return 0;
        uintptr_t lowest = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto &h = info->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || h.p_memsz == 0) continue;
          const uintptr_t start = uintptr_t(info->dlpi_addr + h.p_vaddr);
          s->image->segments_.emplace_back(start, start + uintptr_t(h.p_memsz));
          if (start < lowest) lowest = start;
        }
        // The start as the dynamic loader gives it (dladdr's dli_fbase): the first page mapped.
        if (lowest != UINTPTR_MAX) s->image->base_ = lowest & ~uintptr_t(getpagesize() - 1);
        return 1;
      },
      &search);
}

bool ModuleImage::contains(const void *address) const {
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (address == nullptr) return false;
  for (const auto &[start, end] : segments_)
    if (at >= start && at < end) return true;
  return false;
}

// Tests the first and last byte: 16 bytes from 0x1000 test 0x1000 and 0x100f.
bool ModuleImage::contains(const void *start, std::size_t bytes) const {
  if (bytes == 0) return contains(start);
  const auto first = reinterpret_cast<uintptr_t>(start);
  // Rejects a range whose end would wrap round to a low address.
  if (first + (bytes - 1) < first) return false;
  return contains(start) && contains(reinterpret_cast<const void *>(first + (bytes - 1)));
}

std::string ModuleImage::offsetOf(const void *address) const {
  if (address == nullptr) return "0";
  if (address == kDirectAccess) return "-1";
  if (!contains(address)) return "outside";
  char text[32];
  std::snprintf(text, sizeof text, "+0x%zx",
                size_t(reinterpret_cast<uintptr_t>(address) - base_));
  return text;
}

Loaded LoadAndCapture(Host &host, const std::string &path, std::vector<CapturedRecord> *records, ModuleImage *image,
                      std::string *error) {
  const bool loaded = host.loadModule(path, error);
  // Whether the loader got as far as mapping the module tells a module without its entry point
  // from one that does not load at all; the module is the host's own, whatever file it mapped.
  if (!loaded) return host.module() != nullptr ? Loaded::NoEntryPoint : Loaded::NotLoadable;
  *image = ModuleImage(host.module());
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
