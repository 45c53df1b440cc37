// What every service implementation does first, wherever it is written: count the call and check
// that the plug-in could have made it, and check each handle argument against the ledger. A
// service added in a file of its own declares its function in namespace svc in a header that
// services.cpp includes, and gets one line in service_list.def.
#pragma once

#include "host/host.h"
#include "host/handles/handle_records.h"
#include "host/services/services.h"
#include "host/test_controls.h"

namespace zkthost {

// The active host, with the call of `service` counted and checked (Host::serve).
Host &serving(Service service);
// Counts a call of the service against the failure plan a test set (HostControls::fail): true
// when this call is to fail.
bool plannedFailure(Host &h, Failure what);
// Runs the work a test queued for the plug-in's yields (HostControls::whenYielded).
void runYieldWork(Host &h);

// The report of a C++ exception that ended a service before it answered: the host failed, not
// the plug-in; the service then answers with its failure result.
void serviceFailed(const char *service);

// The fault of a non-nil handle that is not a live one of the kind a service takes.
void refuseArgument(Host &h, const void *handle, HandleKind kind, const char *service);

// A handle argument that may be nil: null when it is nil, and null with a fault when it is not a
// live handle of the kind the service takes. A record the plug-in changed is put back as the
// host keeps it, with a fault (Ledger::verified), so that what the service reads of the record
// next is the host's; an array whose record was written over is refused (Ledger::arrayIntact).
template <typename Record>
Record *checkedArgument(Host &h, const void *handle, HandleKind kind, const char *service) {
  if (handle == nullptr) return nullptr;
  if (h.ledger().verified(handle, kind)) return static_cast<Record *>(const_cast<void *>(handle));
  refuseArgument(h, handle, kind, service);
  return nullptr;
}
inline StringRecord *stringArgument(Host &h, const void *handle, const char *service) {
  return checkedArgument<StringRecord>(h, handle, HandleKind::String, service);
}
inline ObjectRecord *objectArgument(Host &h, const void *handle, const char *service) {
  return checkedArgument<ObjectRecord>(h, handle, HandleKind::Object, service);
}
inline MemoryBlockRecord *blockArgument(Host &h, const void *handle, const char *service) {
  return checkedArgument<MemoryBlockRecord>(h, handle, HandleKind::MemoryBlock, service);
}
ArrayRecord *arrayArgument(Host &h, const void *handle, const char *service);
// A non-nil object in the host language's sense: an object of a class, a memory block or an
// array, but not a string; false with a fault otherwise.
bool objectLikeArgument(Host &h, const void *handle, const char *service);

}  // namespace zkthost
