// What the plug-in registered, as the host read it from the plug-in's records: classes with their
// properties and methods, the class extensions, the global methods, and the one place that picks
// a method by name and number of arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/registration/declaration.h"
#include "host/registration/definition_rules.h"
#include "host/plugin_memory.h"

namespace zkthost {

// A record's words exactly as the host received them, kept beside what it read from them: the
// words whose meaning is the host's are shown as registered, and the record is checked against
// them when the host shuts down.
template <std::size_t N>
struct KeptWords {
  const void *address = nullptr;
  std::array<intptr_t, N> words{};
  bool onStack = false;  // registered from a thread's stack, where it cannot outlive the call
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
  std::string typeText{};     // the type as registered
  KeptWords<10> record{};
};

// One method, global, of a class, shared, or from an extension.
struct MethodInfo {
  Declaration declaration;
  std::string text;           // the declaration as registered
  void *function = nullptr;
  intptr_t flags = 0;         // word 4 as registered
  KeptWords<4> record;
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
  std::vector<MethodInfo> extensionMethods;  // from every extension of the class, in order
  SignatureTable extensionSignatures;        // of extensionMethods
  KeptWords<25> record;       // none for the host's own classes
};

// One class extension as registered.
struct ExtensionInfo {
  std::string className;
  std::size_t firstMethod = 0;  // its methods in the class's extensionMethods
  std::size_t methodCount = 0;
  KeptWords<25> record;
};

// What happened at registration, in order.
struct RegistrationEvent {
  enum class Kind { PluginVersion, Class, Extension, Method, Refused } kind;
  std::string name;           // class name, extended class, declaration, or the diagnostic
  intptr_t value = 0;         // the version, or the instance size the host received
};

// The method a call resolves to, or why there is none.
struct MethodChoice {
  const MethodInfo *method = nullptr;
  std::string error;          // no such class or method, or no form for that many arguments
  // Every form of the name the choice was made among, in registration order, for messages.
  std::vector<const MethodInfo *> forms;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // --- Registration, from the services. A record the host refuses leaves a diagnostic. The
  // records are read without trusting them to be mapped; a record that cannot be read, or a class
  // no host could make, is the plug-in's fault, and the answer is the fault to report.
  void registerPluginVersion(int32_t version);
  std::optional<std::string> registerClass(void *record);
  std::optional<std::string> registerExtension(void *record);
  std::optional<std::string> registerMethod(const void *record);
  // A registration made from inside a call into the plug-in: a diagnostic, and the record is not
  // read.
  void refuseFromInsideACall(const char *service);

  // A class of the host's own, its instance data at the first offset; for the host to set up.
  ClassInfo *addBuiltinClass(std::string name, ClassInfo *super);
  ClassInfo *objectClass() const { return objectClass_; }

  // --- What was registered.
  const std::vector<RegistrationEvent> &events() const { return events_; }
  std::optional<int32_t> pluginVersion() const { return pluginVersion_; }
  const std::vector<ClassInfo *> &pluginClasses() const { return pluginClasses_; }
  const std::vector<MethodInfo> &globalMethods() const { return globalMethods_; }
  const std::vector<std::string> &diagnostics() const { return diagnostics_; }
  const std::vector<ExtensionInfo> &extensions() const { return extensions_; }

  // Every registered record that no longer holds what it held at registration, that can no longer
  // be read, or that lies on a thread's stack, one line each. Records must live as long as the
  // process.
  std::vector<std::string> recordProblems() const;

  // --- Look-ups; names compare without regard to case.
  ClassInfo *findClass(std::string_view name) const;
  // The property of that name on the class or an ancestor.
  const PropertyInfo *findProperty(const ClassInfo *cls, std::string_view name) const;
  static bool isA(const ClassInfo *cls, const ClassInfo *ancestor);
  // The class a class reference stands for: only an address that findClass handed out is one.
  const ClassInfo *classOfReference(const void *reference) const;

  // The overload of a global method ("Name") or a shared method ("Class.Name") that takes
  // `argumentCount` arguments, counting declared defaults.
  MethodChoice choose(std::string_view qualifiedName, std::size_t argumentCount) const;
  MethodChoice chooseShared(std::string_view className, std::string_view name, std::size_t argumentCount) const;
  // A method of an object of class `cls`: its own or an extension's, searched up the class chain.
  MethodChoice chooseMethod(const ClassInfo *cls, std::string_view name, std::size_t argumentCount) const;

  // The host's own class of boxed variants.
  ClassInfo *variantClass() const { return variantClass_; }

 private:
  // `fault` tells why, when the record could not be read.
  std::optional<MethodInfo> parseMethod(PluginPages &pages, const void *record, std::string_view where,
                                        std::string *fault);
  void diagnose(std::string message);
  // The refusal of one record, reported as "SUBJECT refused: WHY". A refusal that is the
  // plug-in's fault (what cannot be read, or what no host could make) also comes back as the
  // fault to raise; a plain one comes back as nothing.
  class Refusal {
   public:
    Refusal(Registry &registry, std::string subject) : registry_(registry), subject_(std::move(subject)) {}
    void about(std::string subject) { subject_ = std::move(subject); }
    std::optional<std::string> operator()(std::string why);
    std::optional<std::string> asFault(std::string why);
    // Where a reader of the record's parts notes why it is the plug-in's fault.
    std::string *fault() { return &fault_; }

   private:
    Registry &registry_;
    std::string subject_;
    std::string fault_;
  };

  std::vector<RegistrationEvent> events_;
  std::optional<int32_t> pluginVersion_;
  std::vector<std::unique_ptr<ClassInfo>> classes_;
  std::vector<ClassInfo *> pluginClasses_;
  std::vector<MethodInfo> globalMethods_;
  SignatureTable globalSignatures_;
  std::vector<ExtensionInfo> extensions_;
  std::vector<std::string> diagnostics_;
  ClassInfo *objectClass_ = nullptr;
  ClassInfo *variantClass_ = nullptr;
  // The pages of the plug-in the last registration read, where the next one's records most
  // likely lie.
  std::vector<uintptr_t> recentPages_;
};

}  // namespace zkthost
