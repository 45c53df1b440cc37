#include "host/registration/registry.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "host/registration/case_folding.h"
#include "host/plugin_memory.h"
#include "host/registration/definitions.h"
#include "host/registration/definition_rules.h"
#include "host/handles/handle_records.h"
#include "host/types.h"
#include "host/words/printable_text.h"

namespace zkthost {
namespace {

// The calling thread's stack, asked for once per thread and only when needed: for the main
// thread the C library reads it from the process's memory map, which takes longer than all the
// rest of a plug-in's registration. That thread's stack is never larger than the stack limit, so
// an address farther than that from where the thread is now cannot lie on it.
class ThreadStack {
 public:
  ThreadStack() : reach_(gettid() == getpid() ? mainStackReach() : 0) {}

  bool holds(const void *address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (reach_ != 0 && (a > here ? a - here : here - a) > reach_) return false;
    if (!known_) {
      known_ = true;
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
      void *base = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        low_ = reinterpret_cast<uintptr_t>(base);
        high_ = low_ + size;
      }
      pthread_attr_destroy(&attr);
    }
    return a >= low_ && a < high_;
  }

 private:
  // The main thread's stack limit; 0 when there is none.
  static uintptr_t mainStackReach() {
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINTPTR_MAX) return 0;
    return uintptr_t(limit.rlim_cur);
  }

  uintptr_t reach_;
  bool known_ = false;
  uintptr_t low_ = 0, high_ = 0;
};

// Whether an address lies on the calling thread's stack, where no record may live.
bool onThisThreadsStack(const void *address) {
  thread_local ThreadStack stack;
  return stack.holds(address);
}

// The longest name or declaration the host takes from a record.
constexpr size_t kTextLimit = 64 * 1024;

// Keeps the words of a record as they were read at registration, with where they were read.
template <std::size_t N, typename Record>
void keep(KeptWords<N> &kept, const void *address, const Record *words) {
  static_assert(sizeof(Record) == N * sizeof(intptr_t));
  kept.address = address;
  memcpy(kept.words.data(), words, sizeof *words);
  kept.onStack = onThisThreadsStack(address);
}

std::vector<const MethodInfo *> methodsNamed(const std::vector<MethodInfo> &methods, std::string_view name) {
  std::vector<const MethodInfo *> out;
  for (const MethodInfo &m : methods)
    if (equalsIgnoreCase(m.declaration.name, name)) out.push_back(&m);
  return out;
}

// Among the overloads of one name: the first that accepts that many arguments, unless a later one
// takes exactly that many.
MethodChoice pickOverload(std::vector<const MethodInfo *> overloads, std::string_view name, std::size_t count) {
  MethodChoice out;
  for (const MethodInfo *m : overloads) {
    const Declaration &d = m->declaration;
    if (count > d.params.size() || count < d.requiredCount()) continue;
    if (out.method == nullptr || d.params.size() == count) out.method = m;
    if (d.params.size() == count) break;
  }
  if (out.method == nullptr)
    out.error = overloads.empty() ? "no method named " + std::string(name)
                                   : std::string(name) + ": no form takes " + std::to_string(count) + " arguments";
  out.forms = std::move(overloads);
  return out;
}

// The rule a method breaks against the earlier methods of its table, or nothing, and then it joins
// the table.
std::optional<std::string> joinTable(SignatureTable &table, const MethodInfo &method) {
  return table.join(method.declaration);
}

// A declaration that could not be taken because it runs on past the longest the host takes: how
// long it is. Nothing when it is unreadable before its end.
std::optional<std::string> tooLongDeclaration(PluginPages &pages, const void *address) {
  // Counted on past the limit, but not without end: a plug-in could name gigabytes.
  constexpr size_t kCountLimit = size_t(1) << 30;
  const std::optional<size_t> length = pages.textLength(address, kCountLimit);
  if (!length || *length <= kTextLimit) return std::nullopt;
  return "a declaration of " + std::string(*length == kCountLimit ? "more than " : "") + std::to_string(*length) +
         " bytes, longer than " + std::to_string(kTextLimit);
}

}  // namespace

Registry::Registry() {
  objectClass_ = addBuiltinClass("Object", nullptr);
  ClassInfo *runtimeException = addBuiltinClass("RuntimeException", objectClass_);
  runtimeException->properties.push_back(
      {.name = "Message", .type = BaseType::String, .direct = false, .writable = true});
  addBuiltinClass("NilObjectException", runtimeException);
  addBuiltinClass("OutOfMemoryException", runtimeException);
  variantClass_ = addBuiltinClass("Variant", objectClass_);
  variantClass_->properties.push_back({.name = "Type", .type = BaseType::Integer});
}

Registry::~Registry() = default;

ClassInfo *Registry::addBuiltinClass(std::string name, ClassInfo *super) {
  auto cls = std::make_unique<ClassInfo>();
  cls->name = std::move(name);
  cls->super = super;
  cls->builtin = true;
  cls->dataOffset = kInstanceOffset;
  classes_.push_back(std::move(cls));
  return classes_.back().get();
}

// Diagnostics quote what the plug-in wrote (names, declarations), which may hold anything.
void Registry::diagnose(std::string message) { diagnostics_.push_back(printableText(message)); }

void Registry::registerPluginVersion(int32_t version) {
  pluginVersion_ = version;
  events_.push_back({RegistrationEvent::Kind::PluginVersion, "", version});
}

std::optional<MethodInfo> Registry::parseMethod(PluginPages &pages, const void *record, std::string_view where,
                                               std::string *fault) {
  MethodRecord r;
  if (record == nullptr) {
    diagnose(std::string(where) + ": a method record without a declaration or function");
    return std::nullopt;
  }
  if (!pages.read(record, &r, sizeof r)) {
    *fault = std::string(where) + ": a method record that cannot be read";
    diagnose(*fault);
    return std::nullopt;
  }
  if (r.declaration == nullptr || r.function == nullptr) {
    diagnose(std::string(where) + ": a method record without a declaration or function");
    return std::nullopt;
  }
  std::optional<std::string> text = pages.text(r.declaration, kTextLimit);
  if (!text) {
    // Too long is a declaration the host does not take, as a malformed one; unreadable, a fault.
    if (auto tooLong = tooLongDeclaration(pages, r.declaration)) {
      diagnose(std::string(where) + ": " + *tooLong);
    } else {
      *fault = std::string(where) + ": a method declaration that cannot be read";
      diagnose(*fault);
    }
    return std::nullopt;
  }
  ParseResult parsed = parseDeclaration(*text);
  if (!parsed.declaration) {
    diagnose(std::string(where) + ": malformed declaration \"" + *text + "\": " + parsed.error);
    return std::nullopt;
  }
  MethodInfo info{std::move(*parsed.declaration), std::move(*text), r.function, r.flags, {}};
  keep(info.record, record, &r);
  return info;
}

std::optional<std::string> Registry::Refusal::operator()(std::string why) {
  std::string message = printableText(subject_ + " refused: " + why);
  registry_.events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
  registry_.diagnose(message);
  if (fault_.empty()) return std::nullopt;
  return message;
}

std::optional<std::string> Registry::Refusal::asFault(std::string why) {
  fault_ = why;
  return (*this)(std::move(why));
}

std::optional<std::string> Registry::registerClass(void *record) {
  ClassRecord r{};
  std::string name = "(unnamed)";
  Refusal refuse(*this, "class " + name);
  if (record == nullptr) return refuse("no class name");
  PluginPages pages(&recentPages_);
  if (!pages.read(record, &r, sizeof r)) return refuse.asFault("its record cannot be read");
  if (r.name == nullptr) return refuse("no class name");
  std::optional<std::string> readName = pages.text(r.name, kTextLimit);
  if (!readName) return refuse.asFault("its name cannot be read");
  if (readName->empty()) return refuse("no class name");
  refuse.about("class");
  if (auto problem = classNameProblem(*readName)) return refuse.asFault(*problem);
  name = *readName;
  refuse.about("class " + name);
  if (auto problem = versionProblem(r.version)) return refuse(*problem);
  if (findClass(name)) return refuse("a class of that name exists");
  const intptr_t dataOffset = intptr_t(kInstanceOffset + kInstanceOffsetStep * pluginClasses_.size());
  if (auto problem = instanceSizeProblem(r.dataSize, dataOffset)) return refuse.asFault(*problem);
  for (auto [table, count] : {std::pair<const void *, intptr_t>{r.properties, r.propertyCount},
                              {r.methods, r.methodCount}, {r.sharedMethods, r.sharedMethodCount}})
    if (auto problem = tableProblem(table, count)) return refuse(*problem);

  auto cls = std::make_unique<ClassInfo>();
  cls->name = name;
  cls->super = objectClass_;
  cls->dataSize = r.dataSize;
  cls->dataOffset = dataOffset;
  cls->constructor = r.constructor;
  cls->destructor = r.destructor;
  for (intptr_t i = 0; i < r.propertyCount; ++i) {
    const PropertyRecord *address = r.properties + i;
    PropertyRecord p;
    if (!pages.read(address, &p, sizeof p)) return refuse.asFault("a property record cannot be read");
    PropertyInfo info;
    if (p.name == nullptr) return refuse("a property without a name");
    std::optional<std::string> propertyName = pages.text(p.name, kTextLimit);
    if (!propertyName) return refuse.asFault("a property name cannot be read");
    if (propertyName->empty()) return refuse("a property without a name");
    info.name = *propertyName;
    for (const PropertyInfo &earlier : cls->properties)
      if (auto problem = samePropertyNameProblem(info.name, earlier.name)) return refuse(*problem);
    std::optional<std::string> typeText = p.type ? pages.text(p.type, kTextLimit) : std::string("(none)");
    if (!typeText) return refuse.asFault("the type of property " + info.name + " cannot be read");
    std::optional<BaseType> type = propertyTypeNamed(*typeText);
    if (!type) return refuse("property " + info.name + " has type " + *typeText);
    info.type = *type;
    if (p.getter == nullptr) return refuse("property " + info.name + " has no getter");
    info.direct = p.getter == kDirectAccess;
    info.getter = info.direct ? nullptr : p.getter;
    info.writable = p.setter != nullptr;
    info.directWrite = p.setter == kDirectAccess;
    info.setter = info.directWrite ? nullptr : p.setter;
    info.param = p.param;
    info.typeText = *typeText;
    keep(info.record, address, &p);
    if (info.direct || info.directWrite)
      if (auto problem = directFieldProblem(p.param, info.type, r.dataSize))
        return refuse.asFault("property " + info.name + ": " + *problem);
    cls->properties.push_back(std::move(info));
  }
  SignatureTable methodSignatures, sharedSignatures;
  for (intptr_t i = 0; i < r.methodCount; ++i) {
    auto m = parseMethod(pages, r.methods + i, cls->name, refuse.fault());
    if (!m) return refuse("a malformed method");
    if (auto problem = joinTable(methodSignatures, *m)) return refuse(*problem);
    cls->methods.push_back(std::move(*m));
  }
  for (intptr_t i = 0; i < r.sharedMethodCount; ++i) {
    auto m = parseMethod(pages, r.sharedMethods + i, cls->name, refuse.fault());
    if (!m) return refuse("a malformed shared method");
    if (auto problem = joinTable(sharedSignatures, *m)) return refuse("shared: " + *problem);
    cls->sharedMethods.push_back(std::move(*m));
  }
  r.dataOffset = cls->dataOffset;
  if (!pages.write(&static_cast<ClassRecord *>(record)->dataOffset, &r.dataOffset, sizeof r.dataOffset))
    return refuse.asFault("its record cannot be written, so the instance offset cannot be given back");
  keep(cls->record, record, &r);
  events_.push_back({RegistrationEvent::Kind::Class, cls->name, r.dataSize});
  pluginClasses_.push_back(cls.get());
  classes_.push_back(std::move(cls));
  return std::nullopt;
}

std::optional<std::string> Registry::registerExtension(void *record) {
  ClassRecord r{};
  Refusal refuse(*this, "extension");
  if (record == nullptr) return refuse("no class name");
  PluginPages pages(&recentPages_);
  if (!pages.read(record, &r, sizeof r)) return refuse.asFault("its record cannot be read");
  if (r.name == nullptr) return refuse("no class name");
  std::optional<std::string> name = pages.text(r.name, kTextLimit);
  if (!name) return refuse.asFault("the name of the class to extend cannot be read");
  ClassInfo *cls = findClass(*name);
  if (cls == nullptr) return refuse("no class " + *name + " to extend");
  if (auto problem = tableProblem(r.methods, r.methodCount)) return refuse(*problem);
  std::vector<MethodInfo> methods;
  SignatureTable signatures;
  for (intptr_t i = 0; i < r.methodCount; ++i) {
    auto m = parseMethod(pages, r.methods + i, *name, refuse.fault());
    if (!m) return refuse("a malformed method");
    if (auto problem = cls->extensionSignatures.problem(m->declaration)) return refuse(*problem);
    if (auto problem = joinTable(signatures, *m)) return refuse(*problem);
    methods.push_back(std::move(*m));
  }
  for (const MethodInfo &m : methods) cls->extensionSignatures.add(m.declaration);
  ExtensionInfo extension{cls->name, cls->extensionMethods.size(), methods.size(), {}};
  keep(extension.record, record, &r);
  extensions_.push_back(std::move(extension));
  for (auto &m : methods) cls->extensionMethods.push_back(std::move(m));
  events_.push_back({RegistrationEvent::Kind::Extension, *name, r.methodCount});
  return std::nullopt;
}

std::optional<std::string> Registry::registerMethod(const void *record) {
  std::string fault;
  PluginPages pages(&recentPages_);
  auto m = parseMethod(pages, record, "global method", &fault);
  if (!m) {
    events_.push_back({RegistrationEvent::Kind::Refused, diagnostics_.back(), 0});
    if (fault.empty()) return std::nullopt;
    return fault;
  }
  if (auto problem = joinTable(globalSignatures_, *m)) {
    std::string message = printableText("global method " + m->text + " refused: " + *problem);
    events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
    diagnose(std::move(message));
    return std::nullopt;
  }
  events_.push_back({RegistrationEvent::Kind::Method, m->text, 0});
  globalMethods_.push_back(std::move(*m));
  return std::nullopt;
}

void Registry::refuseFromInsideACall(const char *service) {
  std::string message = std::string(service) + ": a registration from inside a call into the plug-in; the record is not used";
  events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
  diagnose(message);
}

std::vector<std::string> Registry::recordProblems() const {
  std::vector<std::string> out;
  // Words first; the texts they point to only while the pointers are still the same. A record on
  // a stack is not read again: its frame is gone. Every read goes through the kernel, since the
  // plug-in may have unmapped or freed what it registered; a first pass names everything the
  // check will read, so that the pages come in one call.
  PluginPages pages;
  bool checking = false;
  auto look = [&](const auto &kept, auto what, std::initializer_list<std::pair<int, const std::string *>> texts) {
    if (!checking) {
      if (kept.onStack) return;
      pages.expect(kept.address, sizeof kept.words);
      for (auto &[word, text] : texts) pages.expect(reinterpret_cast<const void *>(kept.words[size_t(word)]), text->size() + 1);
      return;
    }
    if (kept.onStack) {
      out.push_back(what() + " lies on the stack");
      return;
    }
    std::remove_cvref_t<decltype(kept.words)> now;
    if (!pages.read(kept.address, now.data(), sizeof now)) {
      out.push_back(what() + " is no longer readable");
      return;
    }
    if (now != kept.words) {
      out.push_back(what() + " was changed after registration");
      return;
    }
    for (auto &[word, text] : texts) {
      // The text as registered and its terminator, no more: what follows may be unmapped.
      std::string held(text->size() + 1, '\0');
      if (!pages.read(reinterpret_cast<const void *>(kept.words[size_t(word)]), held.data(), held.size()))
        out.push_back(what() + ": its text is no longer readable");
      else if (held.compare(0, text->size(), *text) != 0 || held.back() != '\0')
        out.push_back(what() + ": its text was changed after registration");
    }
  };
  auto lookAtMethods = [&](auto begin, auto end) {
    for (auto m = begin; m != end; ++m) look(m->record, [&] { return "method record of " + m->text; }, {{2, &m->text}});
  };
  auto lookAtAll = [&] {
    for (const ClassInfo *cls : pluginClasses_) {
      look(cls->record, [&] { return "class record of " + cls->name; }, {{1, &cls->name}});
      for (const PropertyInfo &p : cls->properties)
        look(p.record, [&] { return "property record " + cls->name + "." + p.name; }, {{1, &p.name}, {2, &p.typeText}});
      lookAtMethods(cls->methods.begin(), cls->methods.end());
      lookAtMethods(cls->sharedMethods.begin(), cls->sharedMethods.end());
    }
    for (const ExtensionInfo &e : extensions_) {
      look(e.record, [&] { return "extension record of " + e.className; }, {});
      const auto methods = findClass(e.className)->extensionMethods.begin() + long(e.firstMethod);
      lookAtMethods(methods, methods + long(e.methodCount));
    }
    lookAtMethods(globalMethods_.begin(), globalMethods_.end());
  };
  lookAtAll();
  checking = true;
  lookAtAll();
  return out;
}

ClassInfo *Registry::findClass(std::string_view name) const {
  for (auto &cls : classes_)
    if (equalsIgnoreCase(cls->name, name)) return cls.get();
  return nullptr;
}

const ClassInfo *Registry::classOfReference(const void *reference) const {
  for (auto &cls : classes_)
    if (cls.get() == reference) return cls.get();
  return nullptr;
}

bool Registry::isA(const ClassInfo *cls, const ClassInfo *ancestor) {
  for (; cls != nullptr; cls = cls->super)
    if (cls == ancestor) return true;
  return false;
}

const PropertyInfo *Registry::findProperty(const ClassInfo *cls, std::string_view name) const {
  for (; cls != nullptr; cls = cls->super)
    for (const PropertyInfo &p : cls->properties)
      if (equalsIgnoreCase(p.name, name)) return &p;
  return nullptr;
}

MethodChoice Registry::choose(std::string_view qualifiedName, std::size_t argumentCount) const {
  std::size_t dot = qualifiedName.find('.');
  if (dot == std::string_view::npos) return pickOverload(methodsNamed(globalMethods_, qualifiedName), qualifiedName, argumentCount);
  return chooseShared(qualifiedName.substr(0, dot), qualifiedName.substr(dot + 1), argumentCount);
}

MethodChoice Registry::chooseShared(std::string_view className, std::string_view name,
                                    std::size_t argumentCount) const {
  const ClassInfo *cls = findClass(className);
  if (cls == nullptr) return {nullptr, "no class named " + std::string(className), {}};
  return pickOverload(methodsNamed(cls->sharedMethods, name), name, argumentCount);
}

MethodChoice Registry::chooseMethod(const ClassInfo *cls, std::string_view name, std::size_t argumentCount) const {
  std::vector<const MethodInfo *> overloads;
  for (const ClassInfo *c = cls; c != nullptr && overloads.empty(); c = c->super) {
    overloads = methodsNamed(c->methods, name);
    if (overloads.empty()) overloads = methodsNamed(c->extensionMethods, name);
  }
  return pickOverload(std::move(overloads), name, argumentCount);
}

}  // namespace zkthost
