#include "host/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/encodings.h"
#include "host/services.h"

namespace zkthost {
namespace {

Host *gActive = nullptr;

}  // namespace

Host::Host() : callCounts_(size_t(Service::Count), 0) {
  if (gActive != nullptr) {
    fprintf(stderr, "zkthost: only one host may be active in a process\n");
    abort();
  }
  gActive = this;
}

Host::~Host() {
  pendingException_ = Value();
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

// --- Values.

Value Host::string(std::string_view bytes, uint32_t encoding) {
  return Value::adopt(HandleKind::String, ledger_.makeString(bytes, encoding));
}

Value Host::utf8(std::string_view text) { return string(text, kEncodingUTF8); }

Value Host::memoryBlock(std::string_view bytes) {
  MemoryBlockRecord *b = ledger_.makeMemoryBlock(int32_t(bytes.size()));
  if (!bytes.empty()) memcpy(b->data, bytes.data(), bytes.size());
  return Value::adopt(HandleKind::MemoryBlock, b);
}

Value Host::newObject(std::string_view className) {
  ClassInfo *cls = registry_.findClass(className);
  if (cls == nullptr) return Value();
  return Value::adopt(HandleKind::Object, ledger_.makeObject(cls));
}

Value Host::newArray(ArrayElement type, const std::vector<Value> &elements) {
  ArrayRecord *a = ledger_.makeArray(type, int32_t(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value &e = elements[i];
    switch (type) {
      case ArrayElement::Integer: static_cast<int32_t *>(a->elements)[i] = int32_t(e.asInteger()); break;
      case ArrayElement::Double: static_cast<double *>(a->elements)[i] = e.asDouble(); break;
      case ArrayElement::Boolean: static_cast<uint8_t *>(a->elements)[i] = e.asBoolean() ? 1 : 0; break;
      case ArrayElement::String:
      case ArrayElement::Object:
        static_cast<void **>(a->elements)[i] = e.handle();
        if (e.handle()) ledger_.retain(e.handle());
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
  ObjectRecord *o = ledger_.makeObject(registry_.variantClass());
  ledger_.builtinProperties(o)["type"] = Value::integer(code);
  ledger_.builtinProperties(o)["value"] = value;
  return Value::adopt(HandleKind::Object, o);
}


const ClassInfo *Host::classOf(const void *object) const {
  return ledger_.isLive(object, HandleKind::Object) ? static_cast<const ObjectRecord *>(object)->cls : nullptr;
}

void Host::raise(ObjectRecord *exception) { pendingException_ = Value::retain(HandleKind::Object, exception); }

}  // namespace zkthost
