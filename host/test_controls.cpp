/*
 * Writes a test's settings straight into the host's own fields, where its resolver and services
 * find them, and reads the look-up and call counts back from there.
 */
#include "host/test_controls.h"

#include <algorithm>
#include <string>

#include "host/services/services.h"

namespace zkthost {

void HostControls::withhold(std::string_view name) {
  host_.withheld_.insert(std::string(name));
  // A name outside the service table gets -1 and is withheld by name only.
  int index = serviceIndex(std::string(name).c_str());
  if (index >= 0) host_.withheldServices_[size_t(index)] = true;
}

void HostControls::answerNullFirst(std::string_view name, int lookups) {
  host_.nullFirst_[std::string(name)] = lookups;
}

void HostControls::fail(Failure what, int skip, int count) { host_.failures_[what] = {skip, count}; }

int HostControls::lookups(std::string_view name) const {
  auto it = host_.lookupCounts_.find(name);
  return it == host_.lookupCounts_.end() ? 0 : it->second;
}

int HostControls::calls(std::string_view name) const {
  int index = serviceIndex(std::string(name).c_str());
  return index < 0 ? 0 : host_.callCounts_[size_t(index)];
}

void HostControls::resetCounts() {
  host_.lookupCounts_.clear();
  // Zeroed and not emptied, because calls() indexes it by service number.
  std::fill(host_.callCounts_.begin(), host_.callCounts_.end(), 0);
}

void HostControls::whenYielded(std::function<void()> work) { host_.yieldWork_ = std::move(work); }

}  // namespace zkthost
