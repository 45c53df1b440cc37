/*
 * Carries a service's entry and its failures to the active host and its ledger. A service gets its
 * Host from serving and hands it to the argument checks, which report a bad handle as a ledger
 * fault worded by misuse. An exception is instead written to startingErrors, which takes no Host.
 */
#include "host/services/service_support.h"

#include <exception>
#include <new>
#include <string>

#include "host/starting_state.h"

namespace zkthost {
namespace {

// Why a non-nil handle is not a live one of the kinds a service takes.
std::string misuse(Host &h, const void *handle, const char *service, const char *wanted) {
  auto kind = h.ledger().kindOf(handle);
  if (!kind) return std::string(service) + ": not a live handle (an over-release, or a handle this host never made)";
  return std::string(service) + ": " + kindWithArticle(*kind) + " where " + wanted + " belongs";
}

}  // namespace

// The one way in from the services to the host's counts and failure plans.
struct ServiceAccess {
  static void serve(Host &h, Service service) { h.serve(int(service)); }
  static bool spend(Host &h, Failure what) { return h.spendPlannedFailure(what); }
  static void runYieldWork(Host &h) { h.runYieldWork(); }
};

Host &serving(Service service) {
  Host &h = Host::current();
  ServiceAccess::serve(h, service);
  return h;
}

bool plannedFailure(Host &h, Failure what) { return ServiceAccess::spend(h, what); }

void runYieldWork(Host &h) { ServiceAccess::runYieldWork(h); }

// Call this only inside a catch handler: the bare throw raises the handled exception again to sort
// it by type, and with none being handled it would end in std::terminate.
void serviceFailed(const char *service) {
  std::string why = "an exception";
  try {
    throw;
  } catch (const std::bad_alloc &) {
    // bad_alloc derives from std::exception, so its handler has to come first.
    why = "out of memory";
  } catch (const std::exception &e) {
    why = e.what();
  } catch (...) {
  }
  const std::string message =
      std::string("zkthost: ") + service + ": the host failed (" + why + "); the service answers with its failure result\n";
  writeAll(startingErrors(), message.data(), message.size());
}

void refuseArgument(Host &h, const void *handle, HandleKind kind, const char *service) {
  h.ledger().fault(misuse(h, handle, service, kindWithArticle(kind)));
}

ArrayRecord *arrayArgument(Host &h, const void *handle, const char *service) {
  ArrayRecord *a = checkedArgument<ArrayRecord>(h, handle, HandleKind::Array, service);
  // A nil or refused handle stops at the null test, so arrayIntact only sees an accepted array.
  return a != nullptr && h.ledger().arrayIntact(a, service) ? a : nullptr;
}

bool objectLikeArgument(Host &h, const void *handle, const char *service) {
  auto kind = h.ledger().kindOf(handle);
  // Only the kind is looked up; unlike checkedArgument, this does not call verified on the record.
  if (kind && *kind != HandleKind::String) return true;
  h.ledger().fault(misuse(h, handle, service, "an object"));
  return false;
}

}  // namespace zkthost
