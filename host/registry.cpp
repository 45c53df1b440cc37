/*
 * Holds the classes, class extensions and global methods a plug-in registers, beside a few
 * built-in classes, and answers lookups by name and argument count. Registering a class, extension
 * or method checks the plug-in's record, copies what is needed into the registry's own structures
 * and logs an event; a refusal logs an event and a diagnostic and adds nothing else. Each accepted
 * record's address and words are kept too, so that recordProblems can later compare them with the
 * plug-in's memory. A class must be registered before an extension of it. Names are compared
 * without regard to case.
 */
#include "host/registry.h"

#include <pthread.h>

#include <cstring>

#include "host/field_width.h"
#include "host/folder_items.h"
#include "host/plugin_records.h"
#include "host/records.h"

namespace zkthost {
namespace {

// The calling thread's stack, asked for once per thread: for the main thread the C library reads
// it from the process's memory map, which is too slow to do for every record.
struct StackBounds {
  uintptr_t low = 0, high = 0;
  StackBounds() {
    pthread_attr_t attr;
    // On failure both bounds stay 0, and the half-open test in onThisThreadsStack then matches no
    // address.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
      low = reinterpret_cast<uintptr_t>(base);
      high = low + size;
    }
    // pthread_getattr_np may allocate inside attr, so it is destroyed even when the stack could
    // not be read from it.
    pthread_attr_destroy(&attr);
  }
};

// Whether an address lies on the calling thread's stack, where no record may live.
bool onThisThreadsStack(const void *address) {
  thread_local const StackBounds stack;
  auto a = reinterpret_cast<uintptr_t>(address);
  return a >= stack.low && a < stack.high;
}

// Writes *out only on a match; an absent or unknown type name leaves it as it was.
bool validTypeName(const char *type, BaseType *out) {
  static const std::pair<const char *, BaseType> kTypes[] = {
      {"boolean", BaseType::Boolean}, {"integer", BaseType::Integer}, {"string", BaseType::String},
      {"color", BaseType::Color},     {"double", BaseType::Double},
  };
  if (type == nullptr) return false;
  for (auto &[name, base] : kTypes)
    if (equalsIgnoreCase(type, name)) {
      *out = base;
      return true;
    }
  return false;
}

// The pointers lead into the given vector, so a result holds only until the next method is added
// to that vector.
std::vector<const MethodInfo *> named(const std::vector<MethodInfo> &methods, std::string_view name) {
  std::vector<const MethodInfo *> out;
  for (const MethodInfo &m : methods)
    if (equalsIgnoreCase(m.declaration.name, name)) out.push_back(&m);
  return out;
}

// Among the overloads of one name: the first that accepts that many arguments, unless a later one
// takes exactly that many.
MethodChoice among(const std::vector<const MethodInfo *> &candidates, std::string_view name, std::size_t count) {
  // With the forms f(a, optional b) and f(a) and a count of 1, the first is taken provisionally
  // because it needs one argument and allows two; the second takes exactly one, replaces it and
  // ends the search. Without an exact form the first acceptable one stays, since later inexact
  // ones do not replace it.
  MethodChoice out;
  for (const MethodInfo *m : candidates) {
    const Declaration &d = m->declaration;
    if (count > d.params.size() || count < d.requiredCount()) continue;
    if (out.method == nullptr || d.params.size() == count) out.method = m;
    if (d.params.size() == count) break;
  }
  // Two different errors: the name is unknown, or it is known but none of its forms takes this
  // many arguments.
  if (out.method == nullptr)
    out.error = candidates.empty() ? "no method named " + std::string(name)
                                   : std::string(name) + ": no form takes " + std::to_string(count) + " arguments";
  return out;
}

}  // namespace

Registry::Registry() {
  // Object has to exist first, because the classes added below name it, directly or through
  // RuntimeException, as their ancestor.
  objectClass_ = addBuiltinClass("Object", nullptr);
  ClassInfo *runtimeException = addBuiltinClass("RuntimeException", objectClass_);
  runtimeException->properties.push_back(
      {.name = "Message", .type = BaseType::String, .direct = false, .writable = true});
  addBuiltinClass("NilObjectException", runtimeException);
  addBuiltinClass("OutOfMemoryException", runtimeException);
  variantClass_ = addBuiltinClass("Variant", objectClass_);
  variantClass_->properties.push_back({.name = "Type", .type = BaseType::Integer});
  setUpFolderItemClass(addBuiltinClass("FolderItem", objectClass_));
}

Registry::~Registry() = default;

// Built-in classes go into classes_ but not into pluginClasses_: they have no plug-in record for
// recordProblems to check and do not shift the data offsets given to plug-in classes. The returned
// pointer stays good while classes_ grows, as each ClassInfo is allocated on its own.
ClassInfo *Registry::addBuiltinClass(std::string name, ClassInfo *super) {
  auto cls = std::make_unique<ClassInfo>();
  cls->name = std::move(name);
  cls->super = super;
  cls->builtin = true;
  cls->dataOffset = kInstanceOffset;
  classes_.push_back(std::move(cls));
  return classes_.back().get();
}

void Registry::diagnose(std::string message) { diagnostics_.push_back(std::move(message)); }

void Registry::registerPluginVersion(int32_t version) {
  pluginVersion_ = version;
  events_.push_back({RegistrationEvent::Kind::PluginVersion, "", version});
}

// Turns one method record into a MethodInfo, with `where` naming the owner in messages. Every
// failure leaves a diagnostic before returning nothing; registerMethod counts on that when it
// reads the last one.
std::optional<MethodInfo> Registry::parseMethod(const void *record, std::string_view where) {
  auto *r = static_cast<const MethodRecord *>(record);
  if (r == nullptr || r->declaration == nullptr || r->function == nullptr) {
    diagnose(std::string(where) + ": a method record without a declaration or function");
    return std::nullopt;
  }
  ParseResult parsed = parseDeclaration(r->declaration);
  if (!parsed.declaration) {
    diagnose(std::string(where) + ": malformed declaration \"" + r->declaration + "\": " + parsed.error);
    return std::nullopt;
  }
  // The declaration's text is copied into the info as well as parsed, so that recordProblems can
  // tell whether the plug-in's string still reads the same.
  MethodInfo info{*parsed.declaration, r->declaration, r->function, r->flags, {}};
  info.record.address = r;
  memcpy(info.record.words.data(), r, sizeof *r);
  info.record.onStack = onThisThreadsStack(r);
  return info;
}

// Builds the ClassInfo aside and hands it to the registry only at the end, so a refusal at any
// step drops it whole. Until then the plug-in's record is only read.
void Registry::registerClass(void *record) {
  auto *r = static_cast<ClassRecord *>(record);
  auto refuse = [&](std::string why) {
    std::string message = "class " + std::string(r && r->name ? r->name : "(unnamed)") + " refused: " + why;
    events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
    diagnose(message);
  };
  if (r == nullptr || r->name == nullptr || *r->name == '\0') return refuse("no class name");
  if (r->version != 9) return refuse("record version " + std::to_string(r->version) + ", expected 9");
  // Built-in names count too, and case does not, so a plug-in cannot register a second "object".
  if (findClass(r->name)) return refuse("a class of that name exists");
  if (r->dataSize < 0) return refuse("negative instance size");
  // Counts and table pointers are settled here, before the loops below index the tables. A null
  // table is fine when its count is 0.
  if ((r->propertyCount && !r->properties) || (r->methodCount && !r->methods) ||
      (r->sharedMethodCount && !r->sharedMethods) || r->propertyCount < 0 || r->methodCount < 0 ||
      r->sharedMethodCount < 0)
    return refuse("a table count without a table");

  auto cls = std::make_unique<ClassInfo>();
  cls->name = r->name;
  cls->super = objectClass_;
  cls->dataSize = r->dataSize;
  // Each accepted plug-in class gets its own offset, one step beyond the last: the first gets
  // kInstanceOffset, the third kInstanceOffset plus two steps. Refused classes use up no step,
  // because pluginClasses_ grows only on success.
  cls->dataOffset = intptr_t(kInstanceOffset + kInstanceOffsetStep * pluginClasses_.size());
  cls->constructor = r->constructor;
  cls->destructor = r->destructor;
  for (intptr_t i = 0; i < r->propertyCount; ++i) {
    const PropertyRecord &p = r->properties[i];
    PropertyInfo info;
    if (p.name == nullptr || *p.name == '\0') return refuse("a property without a name");
    info.name = p.name;
    if (!validTypeName(p.type, &info.type))
      return refuse("property " + info.name + " has type " + (p.type ? p.type : "(none)"));
    if (p.getter == nullptr) return refuse("property " + info.name + " has no getter");
    // kDirectAccess is a marker and not a function. It becomes a flag and a null pointer here, so
    // that nothing calls it; the setter is treated alike.
    info.direct = p.getter == kDirectAccess;
    info.getter = info.direct ? nullptr : p.getter;
    // A missing setter makes the property read-only, whereas a missing getter refuses the whole
    // class.
    info.writable = p.setter != nullptr;
    info.directWrite = p.setter == kDirectAccess;
    info.setter = info.directWrite ? nullptr : p.setter;
    info.param = p.param;
    info.typeText = p.type;
    info.record.address = &p;
    memcpy(info.record.words.data(), &p, sizeof p);
    info.record.onStack = onThisThreadsStack(&p);
    // For direct access param is an offset into the instance data, and the whole field must fit.
    // With 16 bytes of data and a field 8 wide, offset 8 passes (8 + 8 = 16) and 12 is refused
    // (20). The sign is tested first, since a negative param cast to size_t would turn into a huge
    // number.
    if ((info.direct || info.directWrite) &&
        (p.param < 0 || size_t(p.param) + fieldWidth(info.type) > size_t(r->dataSize)))
      return refuse("property " + info.name + " lies outside the instance data");
    cls->properties.push_back(std::move(info));
  }
  for (intptr_t i = 0; i < r->methodCount; ++i) {
    auto m = parseMethod(&r->methods[i], cls->name);
    // parseMethod has already logged the exact cause, so this adds the refusal of the class as a
    // second diagnostic.
    if (!m) return refuse("a malformed method");
    cls->methods.push_back(std::move(*m));
  }
  for (intptr_t i = 0; i < r->sharedMethodCount; ++i) {
    auto m = parseMethod(&r->sharedMethods[i], cls->name);
    if (!m) return refuse("a malformed shared method");
    cls->sharedMethods.push_back(std::move(*m));
  }
  // The one field written back to the plug-in. It must be set before the copy below, or
  // recordProblems would report the host's own write as a change.
  r->dataOffset = cls->dataOffset;
  cls->record.address = r;
  memcpy(cls->record.words.data(), r, sizeof *r);
  cls->record.onStack = onThisThreadsStack(r);
  events_.push_back({RegistrationEvent::Kind::Class, cls->name, r->dataSize});
  // Must come before the move into classes_, which leaves cls empty.
  pluginClasses_.push_back(cls.get());
  classes_.push_back(std::move(cls));
}

// Adds methods to a class that already exists, built-in or registered. Only the name and the
// method table of the record are used.
void Registry::registerExtension(void *record) {
  auto *r = static_cast<ClassRecord *>(record);
  auto refuse = [&](std::string why) {
    std::string message = "extension refused: " + why;
    events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
    diagnose(message);
  };
  if (r == nullptr || r->name == nullptr) return refuse("no class name");
  ClassInfo *cls = findClass(r->name);
  if (cls == nullptr) return refuse(std::string("no class ") + r->name + " to extend");
  if (r->methodCount < 0 || (r->methodCount && !r->methods)) return refuse("a method count without a table");
  // Collected aside first, so that a malformed method halfway through the table leaves the class
  // without any of them.
  std::vector<MethodInfo> methods;
  for (intptr_t i = 0; i < r->methodCount; ++i) {
    auto m = parseMethod(&r->methods[i], r->name);
    if (!m) return refuse("a malformed method");
    methods.push_back(std::move(*m));
  }
  // Remembers which stretch of the class's extensionMethods came from this record. If a first
  // extension brings 2 methods and a second 3, they hold positions 0 to 1 and 2 to 4. The size has
  // to be read before the methods are appended.
  ExtensionInfo extension{cls->name, cls->extensionMethods.size(), methods.size(), {}};
  extension.record.address = r;
  memcpy(extension.record.words.data(), r, sizeof *r);
  extension.record.onStack = onThisThreadsStack(r);
  extensions_.push_back(std::move(extension));
  for (auto &m : methods) cls->extensionMethods.push_back(std::move(m));
  events_.push_back({RegistrationEvent::Kind::Extension, r->name, r->methodCount});
}

void Registry::registerMethod(const void *record) {
  auto m = parseMethod(record, "global method");
  if (!m) {
    // The last diagnostic is the one parseMethod has just written for this record.
    events_.push_back({RegistrationEvent::Kind::Refused, diagnostics_.back(), 0});
    return;
  }
  events_.push_back({RegistrationEvent::Kind::Method, m->text, 0});
  globalMethods_.push_back(std::move(*m));
}

// Compares the records kept at registration with the plug-in's memory as it is now and returns one
// line per problem. It reads through the plug-in's own pointers, so the plug-in must still be
// loaded.
std::vector<std::string> Registry::recordProblems() const {
  std::vector<std::string> out;
  // Words first; the texts they point to only while the pointers are still the same. A record on
  // a stack is not read again: its frame is gone.
  auto check = [&](const auto &kept, const std::string &what, std::initializer_list<std::pair<int, const std::string *>> texts) {
    if (kept.onStack) {
      out.push_back(what + " lies on the stack");
      return;
    }
    // Compares the record's raw words, pointers included. Returning on a difference keeps the text
    // check below from following a pointer that was replaced.
    if (memcmp(kept.address, kept.words.data(), sizeof kept.words) != 0) {
      out.push_back(what + " was changed after registration");
      return;
    }
    // The number in each pair is the word of the record that holds the text's address: 1 for a
    // class or property name, 2 for a property type or a method declaration.
    for (auto &[word, text] : texts)
      if (strcmp(reinterpret_cast<const char *>(kept.words[size_t(word)]), text->c_str()) != 0)
        out.push_back(what + ": its text was changed after registration");
  };
  auto checkMethods = [&](const std::vector<MethodInfo> &methods) {
    for (const MethodInfo &m : methods) check(m.record, "method record of " + m.text, {{2, &m.text}});
  };
  for (const ClassInfo *cls : pluginClasses_) {
    check(cls->record, "class record of " + cls->name, {{1, &cls->name}});
    for (const PropertyInfo &p : cls->properties)
      check(p.record, "property record " + cls->name + "." + p.name, {{1, &p.name}, {2, &p.typeText}});
    checkMethods(cls->methods);
    checkMethods(cls->sharedMethods);
  }
  for (const ExtensionInfo &e : extensions_) {
    check(e.record, "extension record of " + e.className, {});
    const ClassInfo *cls = findClass(e.className);
    // Only this extension's stretch is checked, so methods added to the same class by other
    // extensions are not reported twice.
    checkMethods({cls->extensionMethods.begin() + long(e.firstMethod),
                  cls->extensionMethods.begin() + long(e.firstMethod + e.methodCount)});
  }
  checkMethods(globalMethods_);
  return out;
}

ClassInfo *Registry::findClass(std::string_view name) const {
  for (auto &cls : classes_)
    if (equalsIgnoreCase(cls->name, name)) return cls.get();
  return nullptr;
}

// A class counts as its own ancestor, and a null class descends from nothing.
bool Registry::isA(const ClassInfo *cls, const ClassInfo *ancestor) {
  for (; cls != nullptr; cls = cls->super)
    if (cls == ancestor) return true;
  return false;
}

// Searches from the class upwards, so a property in a subclass hides one of the same name further
// up.
const PropertyInfo *Registry::findProperty(const ClassInfo *cls, std::string_view name) const {
  for (; cls != nullptr; cls = cls->super)
    for (const PropertyInfo &p : cls->properties)
      if (equalsIgnoreCase(p.name, name)) return &p;
  return nullptr;
}

// A name without a dot is a global method. Otherwise the first dot divides class from method, and
// only the class's shared methods are considered.
MethodChoice Registry::choose(std::string_view qualifiedName, std::size_t argumentCount) const {
  std::size_t dot = qualifiedName.find('.');
  if (dot == std::string_view::npos) return among(named(globalMethods_, qualifiedName), qualifiedName, argumentCount);
  return chooseShared(qualifiedName.substr(0, dot), qualifiedName.substr(dot + 1), argumentCount);
}

MethodChoice Registry::chooseShared(std::string_view className, std::string_view name,
                                    std::size_t argumentCount) const {
  const ClassInfo *cls = findClass(className);
  if (cls == nullptr) return {nullptr, "no class named " + std::string(className)};
  return among(named(cls->sharedMethods, name), name, argumentCount);
}

MethodChoice Registry::chooseMethod(const ClassInfo *cls, std::string_view name, std::size_t argumentCount) const {
  std::vector<const MethodInfo *> candidates;
  // The search stops at the nearest class that has the name at all, and there the class's own
  // methods come before extension methods. Overloads are not merged across levels: if the subclass
  // has only f(a), asking for f with two arguments fails even when its ancestor has f(a, b).
  for (const ClassInfo *c = cls; c != nullptr && candidates.empty(); c = c->super) {
    candidates = named(c->methods, name);
    if (candidates.empty()) candidates = named(c->extensionMethods, name);
  }
  return among(candidates, name, argumentCount);
}

}  // namespace zkthost
