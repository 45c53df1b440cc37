// The host the benchmarks share: one for the whole program, reporting 2013.0, with the plug-in
// loaded in-process. It is never destroyed, so handles kept by benchmarks stay valid to the end.
#pragma once

#include "host/host.h"
#include "plugin/plugin_entry.h"

inline zkthost::Host &loadedHost() {
  static zkthost::Host *host = [] {
    auto *h = new zkthost::Host;
    h->setVersion(2013.0);
    h->loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
    return h;
  }();
  return *host;
}
