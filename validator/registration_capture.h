// Loading a plug-in module through the host's loader and reading back, from what the host's
// registry kept, every record the plug-in registered, in order, with where the module lies.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace zkthost {

struct CapturedRecord {
  enum class Kind { Version, Class, Extension, Method } kind;
  const void *record = nullptr;  // as the plug-in handed it over; null for the version
  int32_t version = 0;           // the reported record version
  intptr_t dataSize = 0;         // a class record's word 4 as the host received it
};

// Where the loaded module lies, to tell whether a table or function belongs to it: the segments
// the dynamic loader mapped for the module a host loaded (Host::module()), read once.
class ModuleImage {
 public:
  ModuleImage() = default;
  explicit ModuleImage(void *moduleHandle);
  bool contains(const void *address) const;
  bool contains(const void *start, std::size_t bytes) const;
  // "+0x1a2b" from the module's start, "0" for null, "-1" for all bits, "outside" otherwise.
  std::string offsetOf(const void *address) const;

 private:
  uintptr_t base_ = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments_;  // [start, end) of each loaded segment
};

enum class Loaded { Yes, NotLoadable, NoEntryPoint };

// Loads the module at the absolute `path` into `host` and lets it register; `error` says why it
// did not load or has no entry point. The records the registry refused are not among `records`:
// the registry's events name them.
Loaded LoadAndCapture(Host &host, const std::string &path, std::vector<CapturedRecord> *records, ModuleImage *image,
                      std::string *error);

}  // namespace zkthost
