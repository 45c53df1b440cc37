// Our own host for the plug-in: it loads the plug-in, hands out its services by name through the
// resolver, lets tests withhold services, fail them and count them, and calls plug-in functions by
// their declarations. What the plug-in registered is in its Registry; every handle and reference
// is in its Ledger. One Host is active in a process at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/ledger.h"
#include "host/registry.h"
#include "host/value.h"

namespace zkthost {

// The services that can be made to fail, for tests of the plug-in's failure paths.
enum class Failure {
  NewInstance,   // making an object of a named class ("PluginNewInstance")
  MemoryBlock,   // "newMemoryBlock"
  Conversion,    // converting a string into another encoding (also inside the string-data service)
  StringBuild,   // "REALBuildString"
};

struct CallResult {
  Value result;
  Value exception;            // the exception the plug-in raised, nil when none
  std::string error;          // a call the host could not make: unknown name, wrong arguments
  bool ok() const { return error.empty(); }
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The active host; aborts with a message when there is none.
  static Host &current();
  static bool active();

  Registry &registry() { return registry_; }
  const Registry &registry() const { return registry_; }
  Ledger &ledger() { return ledger_; }
  const Ledger &ledger() const { return ledger_; }

  // --- Controls, set before loading.
  // The version the host reports; with none, "REALGetRBVersion" is not offered at all.
  void setVersion(std::optional<double> version) { version_ = version; }
  std::optional<double> version() const { return version_; }
  void withhold(std::string_view name) { withheld_.insert(std::string(name)); }
  // The resolver answers null for the first `lookups` look-ups of the name.
  void answerNullFirst(std::string_view name, int lookups) { nullFirst_[std::string(name)] = lookups; }
  // Fails `count` calls (every call when negative) of the service after letting `skip` succeed.
  void fail(Failure what, int skip = 0, int count = 1);
  // Whether the next call of that service is to fail; counts it against the plan.
  bool failNow(Failure what);
  int lookups(std::string_view name) const;
  int calls(std::string_view name) const;
  void countCall(int service) { ++callCounts_[size_t(service)]; }
  void resetCounts();

  // --- Loading.
  using PluginMain = void (*)(void *(*)(const char *));
  void loadInProcess(PluginMain main);
  // Loads the module where it lies, or a private copy of it when that module is loaded in the
  // process already, so that every load starts with the plug-in's caches empty.
  bool loadModule(const std::string &path, std::string *error = nullptr);
  // The resolver the plug-in receives.
  static void *resolve(const char *name);

  // --- Values.
  Value string(std::string_view bytes, uint32_t encoding);
  Value utf8(std::string_view text);
  Value memoryBlock(std::string_view bytes);
  Value newObject(std::string_view className);
  Value newArray(ArrayElement type, const std::vector<Value> &elements);
  // A variant holding a number or a string, as script code boxes it.
  Value boxVariant(const Value &value);

  // --- Calls by declaration. Byref arguments are written back into `args`.
  CallResult call(std::string_view name, std::vector<Value> &args);
  CallResult call(std::string_view name, std::vector<Value> &&args = {}) { return call(name, args); }
  CallResult callShared(std::string_view className, std::string_view name, std::vector<Value> &args);
  CallResult callShared(std::string_view className, std::string_view name, std::vector<Value> &&args = {}) {
    return callShared(className, name, args);
  }
  CallResult callMethod(const Value &object, std::string_view name, std::vector<Value> &args);
  CallResult callMethod(const Value &object, std::string_view name, std::vector<Value> &&args = {}) {
    return callMethod(object, name, args);
  }
  // A method the registry chose; `self` is the object of an instance or extension method.
  CallResult invoke(const MethodInfo &method, std::vector<Value> &args, const Value *self = nullptr);
  CallResult getProperty(const Value &object, std::string_view name);
  CallResult setProperty(const Value &object, std::string_view name, const Value &value);

  // --- Exceptions raised by the plug-in ("RuntimeRaiseException").
  void raise(ObjectRecord *exception);
  // The exception raised since the last call finished, for code that calls the plug-in's
  // functions directly rather than by declaration.
  Value takeException() { return std::move(pendingException_); }

  // --- The ledger's findings, for tests.
  std::vector<LiveHandle> leaks() const { return ledger_.leaks(); }
  const std::vector<std::string> &faults() const { return ledger_.faults(); }
  void clearFaults() { ledger_.clearFaults(); }
  std::string ledgerReport() const { return ledger_.report(); }
  std::optional<HandleKind> kindOf(const void *handle) const { return ledger_.kindOf(handle); }
  // The class of a live object handle; null for anything else.
  const ClassInfo *classOf(const void *object) const;

 private:
  CallResult failed(std::string error) const;

  std::optional<double> version_ = 2013.0;
  std::set<std::string, std::less<>> withheld_;
  std::map<std::string, int, std::less<>> nullFirst_;
  std::map<std::string, int, std::less<>> lookupCounts_;
  std::vector<int> callCounts_;
  struct FailurePlan { int skip = 0; int count = 0; };
  std::map<Failure, FailurePlan> failures_;

  Registry registry_;
  Ledger ledger_;
  Value pendingException_;

  void *module_ = nullptr;
};

}  // namespace zkthost
