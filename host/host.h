// Our own host for the plug-in: it loads the plug-in, serves every service the plug-in asks for by
// name, records what the plug-in registers, calls plug-in functions by their declarations and
// keeps a ledger of every handle's references. One Host is active in a process at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/declaration.h"
#include "host/record_heap.h"
#include "host/records.h"
#include "host/value.h"

namespace zkthost {

// The services that can be made to fail, for tests of the plug-in's failure paths.
enum class Failure {
  NewInstance,   // making an object of a named class ("PluginNewInstance")
  MemoryBlock,   // "newMemoryBlock"
  Conversion,    // converting a string into another encoding (also inside the string-data service)
  StringBuild,   // "REALBuildString"
};

// One property as the host serves it.
struct PropertyInfo {
  std::string name;
  BaseType type;              // Boolean, Integer, String, Color or Double
  bool direct = false;        // the field is read at `param` of the instance data
  void *getter = nullptr;     // otherwise a function (object, param) -> value
  bool writable = false;
  bool directWrite = false;   // the field is written at `param`
  void *setter = nullptr;
  intptr_t param = 0;
};

// One method, global, of a class, shared, or from an extension.
struct MethodInfo {
  Declaration declaration;
  std::string text;           // the declaration as registered
  void *function = nullptr;
  intptr_t flags = 0;
};

struct ClassInfo {
  std::string name;
  ClassInfo *super = nullptr;
  bool builtin = false;
  intptr_t dataSize = 0;      // as registered
  intptr_t dataOffset = 0;
  void *constructor = nullptr;
  void *destructor = nullptr;
  std::vector<PropertyInfo> properties;
  std::vector<MethodInfo> methods;
  std::vector<MethodInfo> sharedMethods;
  std::vector<MethodInfo> extensionMethods;
};

// What happened at registration, in order.
struct RegistrationEvent {
  enum class Kind { PluginVersion, Class, Extension, Method, Refused } kind;
  std::string name;           // class name, extended class, declaration, or the diagnostic
  intptr_t value = 0;         // the version, or the instance size the host received
};

struct CallResult {
  Value result;
  Value exception;            // the exception the plug-in raised, nil when none
  std::string error;          // a call the host could not make: unknown name, wrong arguments
  bool ok() const { return error.empty(); }
};

// A handle that is still alive, for the ledger.
struct LiveHandle {
  HandleKind kind;
  void *handle;
  uintptr_t refs;
  std::string description;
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

  // --- Controls, set before loading.
  // The version the host reports; with none, "REALGetRBVersion" is not offered at all.
  void setVersion(std::optional<double> version) { version_ = version; }
  std::optional<double> version() const { return version_; }
  void withhold(std::string_view name) { withheld_.insert(std::string(name)); }
  void answerNullFirst(std::string_view name, int lookups) { nullFirst_[std::string(name)] = lookups; }
  // Fails `count` calls (every call when negative) of the service after letting `skip` succeed.
  void fail(Failure what, int skip = 0, int count = 1);
  int lookups(std::string_view name) const;
  int calls(std::string_view name) const;
  void resetCounts();

  // --- Loading.
  using PluginMain = void (*)(void *(*)(const char *));
  void loadInProcess(PluginMain main);
  // Loads the module where it lies, or a private copy of it when that module is loaded in the
  // process already, so that every load starts with the plug-in's caches empty.
  bool loadModule(const std::string &path, std::string *error = nullptr);
  // The resolver the plug-in receives.
  static void *resolve(const char *name);

  // --- What was registered.
  const std::vector<RegistrationEvent> &events() const { return events_; }
  std::optional<int32_t> pluginVersion() const { return pluginVersion_; }
  const std::vector<ClassInfo *> &pluginClasses() const { return pluginClasses_; }
  const std::vector<MethodInfo> &globalMethods() const { return globalMethods_; }
  ClassInfo *findClass(std::string_view name) const;
  const std::vector<std::string> &diagnostics() const { return diagnostics_; }
  void diagnose(std::string message);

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
  CallResult getProperty(const Value &object, std::string_view name);
  CallResult setProperty(const Value &object, std::string_view name, const Value &value);

  // --- Handles and the ledger.
  void retain(void *handle);
  void releaseHandle(void *handle);
  // The kind of a live handle, or nothing for nil, a dead or a foreign address.
  std::optional<HandleKind> kindOf(const void *handle) const;
  bool isLive(const void *handle, HandleKind kind) const;
  // Live handles that the host does not own itself. A balanced test ends with none.
  std::vector<LiveHandle> leaks() const;
  // Releases of dead handles and uses of handles that are not live.
  const std::vector<std::string> &faults() const { return faults_; }
  void fault(std::string message);
  void clearFaults() { faults_.clear(); }
  std::string ledgerReport() const;

  // --- Internals shared by the service implementations.
  StringRecord *makeString(std::string_view bytes, uint32_t encoding);
  MemoryBlockRecord *makeMemoryBlock(int32_t size);
  ArrayRecord *makeArray(ArrayElement type, int32_t count);
  ObjectRecord *makeObject(ClassInfo *cls);
  bool failNow(Failure what);
  void countCall(int service) { ++callCounts_[size_t(service)]; }
  void raise(ObjectRecord *exception);
  // The exception raised since the last call finished, for code that calls the plug-in's
  // functions directly rather than by declaration.
  Value takeException() { return std::move(pendingException_); }
  bool isA(const ClassInfo *cls, const ClassInfo *ancestor) const;
  std::map<std::string, Value, std::less<>> &builtinProperties(ObjectRecord *object);
  const PropertyInfo *findProperty(const ClassInfo *cls, std::string_view name) const;
  const ClassInfo *objectClass(const void *object) const;
  // The string handle a filled string-data record holds, keyed by its data address.
  std::unordered_multimap<const void *, StringRecord *> stringDataHolders;

  // Registration, from the services.
  void registerPluginVersion(int32_t version);
  void registerClass(void *record);
  void registerExtension(void *record);
  void registerMethod(const void *record);

  // The built-in classes.
  ClassInfo *objectClass() const { return objectClass_; }
  ClassInfo *variantClass() const { return variantClass_; }
  ClassInfo *exceptionClass() const { return runtimeExceptionClass_; }

 private:
  friend class Value;
  CallResult invoke(const MethodInfo &method, const Value *self, std::vector<Value> &args);
  CallResult callAmong(const std::vector<const MethodInfo *> &candidates, std::string_view name,
                       const Value *self, std::vector<Value> &args);
  void destroy(void *handle, HandleKind kind);
  ClassInfo *addBuiltinClass(std::string name, ClassInfo *super);
  std::optional<MethodInfo> parseMethod(const void *record, std::string_view where);

  std::optional<double> version_ = 2013.0;
  std::set<std::string, std::less<>> withheld_;
  std::map<std::string, int, std::less<>> nullFirst_;
  std::map<std::string, int, std::less<>> lookupCounts_;
  std::vector<int> callCounts_;
  struct FailurePlan { int skip = 0; int count = 0; };
  std::map<Failure, FailurePlan> failures_;

  std::vector<RegistrationEvent> events_;
  std::optional<int32_t> pluginVersion_;
  std::vector<std::unique_ptr<ClassInfo>> classes_;
  std::vector<ClassInfo *> pluginClasses_;
  std::vector<MethodInfo> globalMethods_;
  std::vector<std::string> diagnostics_;
  ClassInfo *objectClass_ = nullptr;
  ClassInfo *variantClass_ = nullptr;
  ClassInfo *runtimeExceptionClass_ = nullptr;

  RecordHeap heap_;
  std::map<ObjectRecord *, std::map<std::string, Value, std::less<>>> builtinProps_;
  std::vector<std::string> faults_;
  Value pendingException_;
  bool tearingDown_ = false;

  void *module_ = nullptr;
  std::string moduleCopy_;
};

// Case-insensitive ordering for names the host language compares without regard to case.
std::string lowerAscii(std::string_view text);

}  // namespace zkthost
