// The checks a strict host makes of the records a plug-in registered before it trusts them, and
// a canonical text of those records for telling two loads apart.
#pragma once

#include <string>
#include <vector>

#include "host/registry.h"
#include "validator/registration_capture.h"

namespace zkthost {

// Every fault found in the records, one line each; none when they are all well formed: names
// present and unique within their tables, tables that lie inside the module for their counts,
// functions where a record needs one, direct fields inside the instance data and aligned for
// their type, declarations (defaults included) that the host's parser accepts, and no record
// that the registry refused. `records` are those the registry accepted; a record it refused is
// reported with the registry's own reason.
std::vector<std::string> RecordFaults(const std::vector<CapturedRecord> &records, const ModuleImage &image,
                                      const Registry &registry);

// Why the record version was not reported first, or nothing when it was 9 and came before
// anything was registered.
std::string VersionFault(const std::vector<CapturedRecord> &records);

// Class names with instance sizes the host received, and those that are not multiples of 16.
struct InstanceSizes {
  std::string received;  // "StyleDataZKT 96, StyleDataListZKT 16"
  std::vector<std::string> unrounded;
};
InstanceSizes CheckInstanceSizes(const std::vector<CapturedRecord> &records);

// The records in order, word by word, functions as offsets into the module: equal texts for two
// loads mean the same records.
std::string RecordSummary(const std::vector<CapturedRecord> &records, const ModuleImage &image);

}  // namespace zkthost
