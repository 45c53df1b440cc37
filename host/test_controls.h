// What tests and the validator set on a host to try a plug-in's failure paths: services the
// resolver withholds or answers null for, services that fail on a plan, the counts of look-ups
// and calls, and the work the host runs when the plug-in yields. The host keeps the state; its
// services spend the failure plans (service_support.h). Besides them, only tests and the validator
// (which withholds services on purpose) include this header.
#pragma once

#include <functional>
#include <string_view>

#include "host/host.h"

namespace zkthost {

// The services that can be made to fail.
enum class Failure {
  NewInstance,   // making an object of a named class ("PluginNewInstance")
  MemoryBlock,   // "newMemoryBlock"
  Conversion,    // converting a string into another encoding (also inside the string-data service)
  StringBuild,   // "REALBuildString"
  // A folder item's property reads.
  FolderItemName,
  FolderItemDisplayName,
  FolderItemParent,
  // The four record services answer false or nil.
  FSSpecFromFolderItem,
  FolderItemFromFSSpec,
  FSRefFromFolderItem,
  FolderItemFromParentFSRef,
};

class HostControls {
 public:
  explicit HostControls(Host &host) : host_(host) {}

  // The resolver answers null for the name, always, or for its first `lookups` look-ups. Set
  // before loading.
  void withhold(std::string_view name);
  void answerNullFirst(std::string_view name, int lookups);
  // Fails `count` calls (every call when negative) of the service after letting `skip` succeed.
  void fail(Failure what, int skip = 0, int count = 1);

  // How often the plug-in looked the name up, and called the service, since the last reset.
  int lookups(std::string_view name) const;
  int calls(std::string_view name) const;
  void resetCounts();

  // What the host runs each time the plug-in yields to it ("REALYieldToRB"): the work script
  // code has queued meanwhile. Nothing by default; null removes it.
  void whenYielded(std::function<void()> work);

 private:
  Host &host_;
};

}  // namespace zkthost
