#include "host/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/encodings.h"
#include "host/plugin_records.h"
#include "host/services.h"

namespace zkthost {
namespace {

Host *gActive = nullptr;

// Instance data starts this far into an object, after the header and a guard band, so that code
// that forgets the offset, or writes past its instance data, is caught.
constexpr size_t kGuardBytes = 16;
constexpr size_t kInstanceOffset = ((sizeof(ObjectRecord) + 15) & ~size_t(15)) + kGuardBytes;
constexpr unsigned char kGuardByte = 0xA5;

constexpr size_t kStorageSlack = 3;

size_t paddedDataSize(intptr_t size) { return (size_t(size) + 15) & ~size_t(15); }

bool guardsIntact(const ObjectRecord *o) {
  auto *bytes = reinterpret_cast<const unsigned char *>(o);
  size_t tail = kInstanceOffset + paddedDataSize(o->cls->dataSize);
  for (size_t i = 0; i < kGuardBytes; ++i)
    if (bytes[kInstanceOffset - kGuardBytes + i] != kGuardByte || bytes[tail + i] != kGuardByte) return false;
  return true;
}

// Gives back the memory a record owns beside itself; what it held is released by the caller.
void freeContents(void *handle, HandleKind kind) {
  switch (kind) {
    case HandleKind::String: free(static_cast<StringRecord *>(handle)->storage - kStorageSlack); return;
    case HandleKind::MemoryBlock: free(static_cast<MemoryBlockRecord *>(handle)->data); return;
    case HandleKind::Array: free(static_cast<ArrayRecord *>(handle)->elements); return;
    case HandleKind::Object: return;
  }
}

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

size_t fieldSize(BaseType type) {
  switch (type) {
    case BaseType::Boolean: return 1;
    case BaseType::Double: return sizeof(double);
    case BaseType::String: return sizeof(void *);
    default: return sizeof(int32_t);
  }
}

}  // namespace

const char *kindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::String: return "string";
    case HandleKind::Object: return "object";
    case HandleKind::MemoryBlock: return "memory block";
    case HandleKind::Array: return "array";
  }
  return "handle";
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Host::Host() : callCounts_(size_t(Service::Count), 0) {
  if (gActive != nullptr) {
    fprintf(stderr, "zkthost: only one host may be active in a process\n");
    abort();
  }
  gActive = this;
  objectClass_ = addBuiltinClass("Object", nullptr);
  runtimeExceptionClass_ = addBuiltinClass("RuntimeException", objectClass_);
  runtimeExceptionClass_->properties.push_back(
      {.name = "Message", .type = BaseType::String, .direct = false, .writable = true});
  addBuiltinClass("NilObjectException", runtimeExceptionClass_);
  addBuiltinClass("OutOfMemoryException", runtimeExceptionClass_);
  variantClass_ = addBuiltinClass("Variant", objectClass_);
  variantClass_->properties.push_back({.name = "Type", .type = BaseType::Integer});
  addBuiltinClass("FolderItem", objectClass_);
}

Host::~Host() {
  // Nothing of the plug-in runs any more: free what is left without calling destructors.
  tearingDown_ = true;
  pendingException_ = Value();
  builtinProps_.clear();
  heap_.forEachLive([](void *handle, HandleKind kind) { freeContents(handle, kind); });
  // The module is not closed: a plug-in stays loaded until the process ends, as in a real host,
  // and what it keeps for the life of the process (its caches, the framework bundles it bound)
  // stays reachable.
  gActive = nullptr;
}

Host &Host::current() {
  if (gActive == nullptr) {
    fprintf(stderr, "zkthost: a host service was called with no active host\n");
    abort();
  }
  return *gActive;
}

bool Host::active() { return gActive != nullptr; }

ClassInfo *Host::addBuiltinClass(std::string name, ClassInfo *super) {
  auto cls = std::make_unique<ClassInfo>();
  cls->name = std::move(name);
  cls->super = super;
  cls->builtin = true;
  cls->dataOffset = kInstanceOffset;
  classes_.push_back(std::move(cls));
  return classes_.back().get();
}

// --- Controls.

void Host::fail(Failure what, int skip, int count) { failures_[what] = {skip, count}; }

bool Host::failNow(Failure what) {
  auto it = failures_.find(what);
  if (it == failures_.end() || it->second.count == 0) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count > 0) --it->second.count;
  return true;
}

int Host::lookups(std::string_view name) const {
  auto it = lookupCounts_.find(name);
  return it == lookupCounts_.end() ? 0 : it->second;
}

int Host::calls(std::string_view name) const {
  int index = serviceIndex(std::string(name).c_str());
  return index < 0 ? 0 : callCounts_[size_t(index)];
}

void Host::resetCounts() {
  lookupCounts_.clear();
  std::fill(callCounts_.begin(), callCounts_.end(), 0);
}

void *Host::resolve(const char *name) {
  Host &h = current();
  if (name == nullptr) return nullptr;
  ++h.lookupCounts_[name];
  if (h.withheld_.count(name)) return nullptr;
  if (auto it = h.nullFirst_.find(name); it != h.nullFirst_.end() && it->second > 0) {
    --it->second;
    return nullptr;
  }
  if (strcmp(name, "REALGetRBVersion") == 0 && !h.version_) return nullptr;
  int index = serviceIndex(name);
  return index < 0 ? nullptr : serviceTable()[index].address;
}

// --- Loading.

void Host::loadInProcess(PluginMain main) { main(&Host::resolve); }

bool Host::loadModule(const std::string &path, std::string *error) {
  auto failWith = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  if (module_ != nullptr) return failWith("a plug-in is already loaded");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failWith("cannot read " + path);
  // A plug-in not loaded yet is loaded where it lies, so that it finds the libraries it needs
  // relative to itself. Only a module already loaded in this process needs a private copy to
  // start with empty caches; what it needs is then loaded already.
  const std::string where = std::filesystem::absolute(path).string();
  if (void *loaded = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); loaded == nullptr) {
    module_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    dlclose(loaded);
    std::string copy = (std::filesystem::temp_directory_path() / "zkt_plugin-XXXXXX.so").string();
    int fd = mkstemps(copy.data(), 3);
    if (fd < 0) return failWith("cannot make a private copy of the plug-in");
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    close(fd);
    module_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(copy.c_str());
  }
  if (module_ == nullptr) return failWith(std::string("cannot load the plug-in: ") + dlerror());
  auto main = reinterpret_cast<PluginMain>(dlsym(module_, "REALPluginMain"));
  if (main == nullptr) return failWith("the plug-in does not export REALPluginMain");
  main(&Host::resolve);
  return true;
}

// --- Registration.

void Host::diagnose(std::string message) { diagnostics_.push_back(std::move(message)); }

void Host::registerPluginVersion(int32_t version) {
  pluginVersion_ = version;
  events_.push_back({RegistrationEvent::Kind::PluginVersion, "", version});
}

std::optional<MethodInfo> Host::parseMethod(const void *record, std::string_view where) {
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
  return MethodInfo{*parsed.declaration, r->declaration, r->function, r->flags};
}

void Host::registerClass(void *record) {
  auto *r = static_cast<ClassRecord *>(record);
  auto refuse = [&](std::string why) {
    std::string message = "class " + std::string(r && r->name ? r->name : "(unnamed)") + " refused: " + why;
    events_.push_back({RegistrationEvent::Kind::Refused, message, 0});
    diagnose(message);
  };
  if (r == nullptr || r->name == nullptr || *r->name == '\0') return refuse("no class name");
  if (r->version != 9) return refuse("record version " + std::to_string(r->version) + ", expected 9");
  if (findClass(r->name)) return refuse("a class of that name exists");
  if (r->dataSize < 0) return refuse("negative instance size");
  if ((r->propertyCount && !r->properties) || (r->methodCount && !r->methods) ||
      (r->sharedMethodCount && !r->sharedMethods) || r->propertyCount < 0 || r->methodCount < 0 ||
      r->sharedMethodCount < 0)
    return refuse("a table count without a table");

  auto cls = std::make_unique<ClassInfo>();
  cls->name = r->name;
  cls->super = objectClass_;
  cls->dataSize = r->dataSize;
  cls->dataOffset = kInstanceOffset;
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
    info.direct = p.getter == kDirectAccess;
    info.getter = info.direct ? nullptr : p.getter;
    info.writable = p.setter != nullptr;
    info.directWrite = p.setter == kDirectAccess;
    info.setter = info.directWrite ? nullptr : p.setter;
    info.param = p.param;
    if ((info.direct || info.directWrite) &&
        (p.param < 0 || size_t(p.param) + fieldSize(info.type) > size_t(r->dataSize)))
      return refuse("property " + info.name + " lies outside the instance data");
    cls->properties.push_back(std::move(info));
  }
  for (intptr_t i = 0; i < r->methodCount; ++i) {
    auto m = parseMethod(&r->methods[i], cls->name);
    if (!m) return refuse("a malformed method");
    cls->methods.push_back(std::move(*m));
  }
  for (intptr_t i = 0; i < r->sharedMethodCount; ++i) {
    auto m = parseMethod(&r->sharedMethods[i], cls->name);
    if (!m) return refuse("a malformed shared method");
    cls->sharedMethods.push_back(std::move(*m));
  }
  r->dataOffset = intptr_t(kInstanceOffset);
  events_.push_back({RegistrationEvent::Kind::Class, cls->name, r->dataSize});
  pluginClasses_.push_back(cls.get());
  classes_.push_back(std::move(cls));
}

void Host::registerExtension(void *record) {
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
  std::vector<MethodInfo> methods;
  for (intptr_t i = 0; i < r->methodCount; ++i) {
    auto m = parseMethod(&r->methods[i], r->name);
    if (!m) return refuse("a malformed method");
    methods.push_back(std::move(*m));
  }
  for (auto &m : methods) cls->extensionMethods.push_back(std::move(m));
  events_.push_back({RegistrationEvent::Kind::Extension, r->name, r->methodCount});
}

void Host::registerMethod(const void *record) {
  auto m = parseMethod(record, "global method");
  if (!m) {
    events_.push_back({RegistrationEvent::Kind::Refused, diagnostics_.back(), 0});
    return;
  }
  events_.push_back({RegistrationEvent::Kind::Method, m->text, 0});
  globalMethods_.push_back(std::move(*m));
}

ClassInfo *Host::findClass(std::string_view name) const {
  for (auto &cls : classes_)
    if (equalsIgnoreCase(cls->name, name)) return cls.get();
  return nullptr;
}

bool Host::isA(const ClassInfo *cls, const ClassInfo *ancestor) const {
  for (; cls != nullptr; cls = cls->super)
    if (cls == ancestor) return true;
  return false;
}

const PropertyInfo *Host::findProperty(const ClassInfo *cls, std::string_view name) const {
  for (; cls != nullptr; cls = cls->super)
    for (const PropertyInfo &p : cls->properties)
      if (equalsIgnoreCase(p.name, name)) return &p;
  return nullptr;
}

const ClassInfo *Host::objectClass(const void *object) const {
  return isLive(object, HandleKind::Object) ? static_cast<const ObjectRecord *>(object)->cls : nullptr;
}

std::map<std::string, Value, std::less<>> &Host::builtinProperties(ObjectRecord *object) {
  return builtinProps_[object];
}

// --- Making handles.

StringRecord *Host::makeString(std::string_view bytes, uint32_t encoding) {
  auto *s = static_cast<StringRecord *>(heap_.allocate(HandleKind::String, sizeof(StringRecord)));
  // The text starts one byte after the storage address; placing that byte at offset 3 of the
  // allocation keeps the text itself aligned for the 16- and 32-bit units of UTF-16 and UTF-32.
  auto *allocation = static_cast<unsigned char *>(malloc(bytes.size() + 8));
  memset(allocation, 0, kStorageSlack + 1);
  s->storage = allocation + kStorageSlack;
  if (!bytes.empty()) memcpy(s->storage + 1, bytes.data(), bytes.size());
  memset(s->storage + 1 + bytes.size(), 0, 8 - kStorageSlack - 1);
  s->storage[0] = static_cast<unsigned char>(bytes.size() > 255 ? 255 : bytes.size());
  s->refs = 1;
  s->encoding = encoding;
  s->length = bytes.size();
  return s;
}

MemoryBlockRecord *Host::makeMemoryBlock(int32_t size) {
  auto *b = static_cast<MemoryBlockRecord *>(heap_.allocate(HandleKind::MemoryBlock, sizeof(MemoryBlockRecord)));
  b->data = static_cast<unsigned char *>(calloc(size_t(size) + 1, 1));
  b->size = size;
  b->refs = 1;
  return b;
}

ArrayRecord *Host::makeArray(ArrayElement type, int32_t count) {
  auto *a = static_cast<ArrayRecord *>(heap_.allocate(HandleKind::Array, sizeof(ArrayRecord)));
  a->elementType = type;
  size_t width = type == ArrayElement::Double                                  ? sizeof(double)
                 : type == ArrayElement::Boolean                               ? 1
                 : type == ArrayElement::String || type == ArrayElement::Object ? sizeof(void *)
                                                                                : sizeof(int32_t);
  a->capacity = count < 8 ? 8 : count;
  a->elements = calloc(size_t(a->capacity), width);
  a->count = count;
  a->refs = 1;
  return a;
}

ObjectRecord *Host::makeObject(ClassInfo *cls) {
  size_t size = kInstanceOffset + paddedDataSize(cls->dataSize) + kGuardBytes;
  auto *bytes = static_cast<unsigned char *>(heap_.allocate(HandleKind::Object, size));
  memset(bytes + kInstanceOffset - kGuardBytes, kGuardByte, kGuardBytes);
  memset(bytes + size - kGuardBytes, kGuardByte, kGuardBytes);
  auto *o = reinterpret_cast<ObjectRecord *>(bytes);
  o->refs = 1;
  o->cls = cls;
  for (const ClassInfo *c = cls; c != nullptr; c = c->super) {
    if (!c->builtin) continue;
    for (const PropertyInfo &p : c->properties) {
      Value initial = p.type == BaseType::String ? Value() : Value::integer(0);
      builtinProps_[o].emplace(lowerAscii(p.name), initial);
    }
  }
  if (cls->constructor != nullptr) reinterpret_cast<void (*)(void *)>(cls->constructor)(o);
  return o;
}

Value Host::string(std::string_view bytes, uint32_t encoding) {
  return Value::adopt(HandleKind::String, makeString(bytes, encoding));
}

Value Host::utf8(std::string_view text) { return string(text, 0x08000100); }

Value Host::memoryBlock(std::string_view bytes) {
  MemoryBlockRecord *b = makeMemoryBlock(int32_t(bytes.size()));
  if (!bytes.empty()) memcpy(b->data, bytes.data(), bytes.size());
  return Value::adopt(HandleKind::MemoryBlock, b);
}

Value Host::newObject(std::string_view className) {
  ClassInfo *cls = findClass(className);
  if (cls == nullptr) return Value();
  return Value::adopt(HandleKind::Object, makeObject(cls));
}

Value Host::newArray(ArrayElement type, const std::vector<Value> &elements) {
  ArrayRecord *a = makeArray(type, int32_t(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value &e = elements[i];
    switch (type) {
      case ArrayElement::Integer: static_cast<int32_t *>(a->elements)[i] = int32_t(e.asInteger()); break;
      case ArrayElement::Double: static_cast<double *>(a->elements)[i] = e.asDouble(); break;
      case ArrayElement::Boolean: static_cast<uint8_t *>(a->elements)[i] = e.asBoolean() ? 1 : 0; break;
      case ArrayElement::String:
      case ArrayElement::Object:
        static_cast<void **>(a->elements)[i] = e.handle();
        if (e.handle()) retain(e.handle());
        break;
    }
  }
  return Value::adopt(HandleKind::Array, a);
}

Value Host::boxVariant(const Value &value) {
  int32_t code = 0;
  switch (value.type()) {
    case Value::Type::Nil: return Value();
    case Value::Type::Integer: code = 2; break;
    case Value::Type::Double: code = 5; break;
    case Value::Type::Boolean: code = 11; break;
    case Value::Type::Color: code = 16; break;
    case Value::Type::String: code = 8; break;
    default: return value;  // objects and arrays are variants as they are
  }
  ObjectRecord *o = makeObject(variantClass_);
  builtinProps_[o]["type"] = Value::integer(code);
  builtinProps_[o]["value"] = value;
  return Value::adopt(HandleKind::Object, o);
}

// --- The ledger.

std::optional<HandleKind> Host::kindOf(const void *handle) const {
  if (handle == nullptr) return std::nullopt;
  return heap_.kindOf(handle);
}

bool Host::isLive(const void *handle, HandleKind kind) const {
  auto k = kindOf(handle);
  return k && *k == kind;
}

void Host::retain(void *handle) {
  if (!kindOf(handle)) {
    fault("retain of a handle that is not alive");
    return;
  }
  ++static_cast<uintptr_t *>(handle)[0];
}

void Host::releaseHandle(void *handle) {
  if (tearingDown_ || handle == nullptr) return;
  auto kind = kindOf(handle);
  if (!kind) {
    fault("release of a handle that is not alive");
    return;
  }
  uintptr_t &refs = static_cast<uintptr_t *>(handle)[0];
  if (refs == 0) {
    fault("release of a handle that is being destroyed");
    return;
  }
  if (--refs == 0) destroy(handle, *kind);
}

void Host::destroy(void *handle, HandleKind kind) {
  std::vector<void *> held;
  if (kind == HandleKind::Array) {
    auto *a = static_cast<ArrayRecord *>(handle);
    if (a->elementType == ArrayElement::String || a->elementType == ArrayElement::Object)
      for (int32_t i = 0; i < a->count; ++i)
        if (void *e = static_cast<void **>(a->elements)[i]) held.push_back(e);
  }
  std::optional<std::map<std::string, Value, std::less<>>> props;
  if (kind == HandleKind::Object) {
    auto *o = static_cast<ObjectRecord *>(handle);
    // The destructor sees a live object; its references stay at 0 so that a lock and unlock
    // inside it cannot destroy the object a second time.
    if (o->cls->destructor != nullptr) reinterpret_cast<void (*)(void *)>(o->cls->destructor)(o);
    if (!guardsIntact(o)) fault("object of class " + o->cls->name + ": memory outside its instance data was written");
    if (o->refs != 0) fault("object of class " + o->cls->name + " was retained by its own destructor");
    if (auto node = builtinProps_.extract(o)) props = std::move(node.mapped());
  }
  freeContents(handle, kind);
  heap_.release(handle);
  // What the record held goes last, once the record itself is gone.
  props.reset();
  for (void *e : held) releaseHandle(e);
}

std::vector<LiveHandle> Host::leaks() const {
  std::vector<LiveHandle> out;
  heap_.forEachLive([&](void *handle, HandleKind kind) {
    LiveHandle l{kind, handle, static_cast<const uintptr_t *>(handle)[0], kindName(kind)};
    if (kind == HandleKind::String) {
      auto *s = static_cast<const StringRecord *>(handle);
      l.description += " \"" + std::string(reinterpret_cast<const char *>(s->storage + 1), s->length) + "\"";
    } else if (kind == HandleKind::Object) {
      l.description += " of class " + static_cast<const ObjectRecord *>(handle)->cls->name;
    }
    out.push_back(std::move(l));
  });
  return out;
}

void Host::fault(std::string message) { faults_.push_back(std::move(message)); }

std::string Host::ledgerReport() const {
  std::string out;
  for (const LiveHandle &l : leaks())
    out += "leaked: " + l.description + " (" + std::to_string(l.refs) + " references)\n";
  for (const std::string &f : faults_) out += "fault: " + f + "\n";
  return out;
}

void Host::raise(ObjectRecord *exception) { pendingException_ = Value::retain(HandleKind::Object, exception); }

}  // namespace zkthost
