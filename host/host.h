// Our own host for the plug-in: it loads the plug-in, hands out its services by name through the
// resolver and calls plug-in functions by their declarations. What the plug-in registered is in
// its Registry; every handle and reference is in its Ledger. One Host is active in a process at a
// time. What tests set on a host to try the plug-in's failure paths is in test_controls.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/handles/ledger.h"
#include "host/registration/registry.h"
#include "host/value.h"

namespace zkthost {

// The services tests can make fail (test_controls.h).
enum class Failure;

// The most bytes of a string, memory block or plug-in module, and the most elements of an array,
// that the host holds: its sizes are 32-bit.
inline constexpr size_t kLargestHostSize = size_t(INT32_MAX);

struct CallResult {
  Value result;
  Value exception;            // the exception the plug-in raised, nil when none
  std::string error;          // a call the host could not make: unknown name, wrong arguments
  bool ok() const { return error.empty(); }
};

// Why the loader would refuse `path` before opening it (empty, missing, not a regular file,
// more than 2^31 - 1 bytes), in the words every caller reports; nothing when it is a file the
// loader would try. `size` receives the file's size.
std::optional<std::string> pluginFileProblem(const std::string &path, long long *size = nullptr);

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The active host; aborts with a message when there is none.
  static Host &current();
  static bool active();
  // The active host, for a service the plug-in called, when the call comes from the thread the
  // host calls the plug-in on. Otherwise null: a fault naming the service in the active host's
  // ledger, or a message on standard error when no host is active. Safe from any thread.
  static Host *forService(const char *service);

  Registry &registry() { return registry_; }
  const Registry &registry() const { return registry_; }
  Ledger &ledger() { return ledger_; }
  const Ledger &ledger() const { return ledger_; }
  // The host's own FolderItem class, which it registers beside its other built-in classes.
  ClassInfo *folderItemClass() const { return folderItemClass_; }

  // The version the host reports; with none, "REALGetRBVersion" is not offered at all. Set
  // before loading.
  void setVersion(std::optional<double> version) { version_ = version; }
  std::optional<double> version() const { return version_; }
  // A service this host lacks, as a host of another age would: the resolver answers null for
  // its name, and a call of it is a fault. False, and nothing changes, for a name the host does
  // not serve. Set before loading.
  bool setWithout(std::string_view service);
  // Every name the host serves, in the order of its service table.
  static std::vector<std::string> serviceNames();

  // What the host answered for a name the plug-in asked the resolver for.
  enum class ServiceAnswer { Served, Withheld, Unknown };
  struct ServiceRequest {
    std::string name;
    ServiceAnswer answer;
  };
  // Every name the plug-in has asked for since loading began (registration and calls), by name.
  std::vector<ServiceRequest> requestedServices() const;

  // A thread other than the host's own on which the host calls the plug-in for as long as this
  // lives, as a host runs script threads; the host's thread waits meanwhile.
  class PluginThread {
   public:
    explicit PluginThread(Host &host);
    ~PluginThread();
    PluginThread(const PluginThread &) = delete;
    PluginThread &operator=(const PluginThread &) = delete;

   private:
    Host &host_;
  };

  // --- Loading. A record registered from inside a function the plug-in registered, rather than
  // from its entry point, is a fault and is not used.
  using PluginMain = void (*)(void *(*)(const char *));
  void loadInProcess(PluginMain main);
  // The one loader of plug-in modules, for every caller: `path` is a regular file of at most
  // 2^31 - 1 bytes (a name without a slash is a file in the working directory, never a search of
  // the library path) whose REALPluginMain is a function. It is loaded and lets the plug-in
  // register. A module that the process has loaded already is loaded from a private copy, so
  // that every load starts with the plug-in's caches empty. The module stays loaded until the
  // process ends.
  bool loadModule(const std::string &path, std::string *error = nullptr);
  // The module loadModule mapped (its dlopen handle, kept by the host), whether or not it then
  // registered; null before a load or when nothing was mapped.
  void *module() const { return module_; }

  // The resolver the plug-in receives.
  static void *resolve(const char *name);

  // --- Values. Nil, and a fault, for more than the host's 32-bit sizes hold.
  Value string(std::string_view bytes, uint32_t encoding);
  // A string of at most `capacity` bytes that `fill` writes in place (Ledger::makeStringInPlace).
  Value stringInPlace(size_t capacity, uint32_t encoding, const std::function<size_t(unsigned char *, size_t)> &fill);
  Value utf8(std::string_view text);
  Value memoryBlock(std::string_view bytes);
  Value newObject(std::string_view className);
  Value newArray(ArrayElement type, const std::vector<Value> &elements);
  // A variant holding a number or a string, as script code boxes it.
  Value boxVariant(const Value &value);

  // --- Reading values, as the host keeps them. The number of elements of an array, nothing for
  // one whose record was written over (a fault naming `who`, Ledger::arrayIntact); an element of
  // an array whose count was read so, a handle no longer alive as nil. The stored properties of
  // an object of one of the host's own classes (a boxed variant's "value"), by lower-case name.
  std::optional<int32_t> arrayCount(const Value &array, std::string_view who);
  Value arrayElement(const Value &array, int32_t index);
  Value builtinProperty(const Value &object, std::string_view lowerCaseName);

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

  // --- Shutting down: every registered record that changed since its registration, or that lies
  // on a stack, becomes a fault, and so does a signal disposition the host relies on that the
  // plug-in changed (put back here). Called once, when the session ends, before the ledger is read.
  void checkRecords();

  // --- The ledger's findings, for tests.
  std::vector<LiveHandle> leaks() const { return ledger_.leaks(); }
  std::vector<std::string> faults() const { return ledger_.faults(); }
  void clearFaults() { ledger_.clearFaults(); }
  std::string ledgerReport() const { return ledger_.report(); }
  std::optional<HandleKind> kindOf(const void *handle) const { return ledger_.kindOf(handle); }
  // The class of a live object handle; null for anything else.
  const ClassInfo *classOf(const void *object) const;
  // What the host keeps of a live object (Ledger::objectWords); null for anything else.
  const ObjectWords *objectWords(const void *object) const;

 private:
  // Tests set what the resolver withholds, the failure plans and the yield work through
  // HostControls; the services count calls and spend the plans through ServiceAccess.
  friend class HostControls;
  friend struct ServiceAccess;

  // Counts a call of a service; a call the plug-in could not have made through this host's
  // resolver (a service it never resolved here, or one the host withholds) is a fault.
  void serve(int service) {
    ++callCounts_[size_t(service)];
    if (!resolved_[size_t(service)] || withheldServices_[size_t(service)]) refuse(service);
  }
  void refuse(int service);
  // Counts a call of that service against its failure plan: true when this call is to fail.
  bool spendPlannedFailure(Failure what);
  void runYieldWork() {
    if (yieldWork_) yieldWork_();
  }

  CallResult failed(std::string error) const;
  bool fitsTheHost(size_t size, const char *what);

  std::optional<double> version_ = 2013.0;
  std::set<std::string, std::less<>> withheld_;
  std::set<std::string, std::less<>> lacking_;  // the profile's --without
  std::set<std::string, std::less<>> requested_;  // every name asked for, never reset
  std::map<std::string, int, std::less<>> nullFirst_;
  std::map<std::string, int, std::less<>> lookupCounts_;
  std::vector<int> callCounts_;
  std::vector<uint8_t> resolved_;  // by service: the resolver has handed out its address
  std::vector<uint8_t> withheldServices_;
  struct FailurePlan { int skip = 0; int count = 0; };
  std::map<Failure, FailurePlan> failures_;
  std::function<void()> yieldWork_;

  Registry registry_;
  ClassInfo *folderItemClass_ = nullptr;
  Ledger ledger_;
  Value pendingException_;

  void *module_ = nullptr;
  std::vector<std::thread::id> pluginThreads_;  // besides the host's own; under its lock
};

}  // namespace zkthost
