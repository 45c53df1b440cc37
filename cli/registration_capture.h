// Loading a plug-in module with the registration services watched: every record the plug-in
// hands over is kept, in order, beside what the host's registry made of it. For zkthost validate,
// which does this in a child process of its own for each load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace zkthost {

struct CapturedRecord {
  enum class Kind { Version, Class, Extension, Method } kind;
  const void *record = nullptr;  // as the plug-in handed it over; null for the version
  int32_t version = 0;           // the reported record version
  intptr_t dataSize = 0;         // a class record's word 4 as the host received it
};

// Where the loaded module lies, to tell whether a table or function belongs to it.
class ModuleImage {
 public:
  ModuleImage() = default;
  explicit ModuleImage(const void *anyAddressInside);
  bool contains(const void *address) const;
  bool contains(const void *start, std::size_t bytes) const;
  // "+0x1a2b" from the module's start, "0" for null, "-1" for all bits, "outside" otherwise.
  std::string offsetOf(const void *address) const;

 private:
  const void *base_ = nullptr;
};

enum class Resolver { Complete, KnowsNothing };

// A module loaded into this process, not yet started.
struct LoadedModule {
  void *entry = nullptr;  // REALPluginMain
  ModuleImage image;
};

enum class Loaded { Yes, NotLoadable, NoEntryPoint };

// Loads the module at `path` into this process; `error` says why it did not load or has no
// entry point.
Loaded LoadModule(const std::string &path, LoadedModule *module, std::string *error);

// Runs the module's entry point against the active host, which answers as set up (services
// withheld, and so on), or not at all with Resolver::KnowsNothing, and collects what it registers.
void RunEntryPoint(const LoadedModule &module, Resolver resolver, std::vector<CapturedRecord> *records);

// Both at once: true when the module loaded and its entry point returned.
bool LoadAndRegister(const std::string &path, Resolver resolver, std::vector<CapturedRecord> *records,
                     ModuleImage *image, std::string *error);

}  // namespace zkthost
