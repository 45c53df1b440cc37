// The checks a strict host makes of the records a plug-in registered before it trusts them, and
// a canonical text of those records for telling two loads apart.
#pragma once

#include <string>
#include <vector>

#include "host/registration/registry.h"
#include "validator/registration_capture.h"

namespace zkthost {

// Every fault found in the records, one line each; none when they are all well formed. The
// host's rules are the registry's: every record it refused is reported with its reason. What a
// host cannot know at registration is checked here: that records, their tables, functions,
// accessors, constructors and destructors lie inside the module.
std::vector<std::string> RecordFaults(const std::vector<CapturedRecord> &records, const ModuleImage &image,
                                      const Registry &registry);

// Why the record version was not reported first, or nothing when it was the record version and
// came before anything was registered.
std::string VersionFault(const std::vector<CapturedRecord> &records);

// Class names with instance sizes the host received, and those that are not multiples of 16: the
// plug-in rounds them before registering, which no host requires.
struct InstanceSizes {
  std::string received;  // "StyleDataZKT 96, StyleDataListZKT 16"
  std::vector<std::string> unrounded;
};
InstanceSizes CheckInstanceSizes(const std::vector<CapturedRecord> &records);

// The records in order, word by word, functions as offsets into the module: equal texts for two
// loads mean the same records.
std::string RecordSummary(const std::vector<CapturedRecord> &records, const ModuleImage &image);

}  // namespace zkthost
