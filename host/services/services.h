// The services the host hands out through its resolver, one function each, named as the
// service (service_list.def), with the signatures the plug-in calls them by.
#pragma once

#include <cstdint>
#include <string>

namespace zkthost {

enum class Service : int {
#define HOST_SERVICE(name) name,
#include "host/services/service_list.def"
#undef HOST_SERVICE
  Count
};

struct ServiceEntry {
  const char *name;
  void *address;
  std::string (*signature)();  // as machineSignature() writes it
};
// Every service, in service_list.def order.
const ServiceEntry *serviceTable();
int serviceIndex(const char *name);  // -1 when the host has no such service

// How a service answers yes or no: the answer in the low byte, other bits set above it, since the
// plug-in is to read only the low byte.
int booleanAnswer(bool yes);

// The host's own global methods that plug-ins load by declaration, and the machine signature of
// one (as machineSignature() writes it; empty for a declaration the host does not serve).
void *hostGlobalMethod(const char *declaration);
std::string hostGlobalMethodSignature(const char *declaration);

}  // namespace zkthost
