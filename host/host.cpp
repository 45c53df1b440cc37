#include "host/host.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/call_boundary.h"
#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/module_copy.h"
#include "host/plugin_memory.h"
#include "host/services/services.h"
#include "host/starting_state.h"
#include "host/types.h"

namespace zkthost {
namespace {

// The active host and the thread it calls the plug-in on. Only that thread makes, uses and
// destroys a host; another thread reaches one only to report a fault, under gForeignLock, which
// the destructor takes before the host goes away.
std::atomic<Host *> gActive{nullptr};
std::atomic<std::thread::id> gHostThread{};
std::mutex gForeignLock;

// Large blocks are kept in the heap once freed instead of going back to the system: a call that
// makes and frees a block of a mebibyte or more (the plug-in's work block and the string built
// from it) would otherwise map, fault in page by page and unmap that memory on every call,
// which costs many times more than the bytes' own copying. Blocks of every size come from the
// heap (none from a mapping of its own, which would go back to the system when freed), and up to
// kKeptFreeBytes freed at the heap's top stay for the next call: that is what the process may
// hold beyond what it uses. Where the heap cannot grow, the C library still maps.
//
// Small freed blocks go straight back into the heap's free lists (no fast bins beside the
// per-thread cache): with fast bins, freeing a string of some tens of kilobytes sweeps every fast
// bin into the free lists at once, and the thousands of small records the next call makes (the
// runs of a decoder) then come from memory scattered by the sweep, which costs a call on fresh
// strings a sixth more than on strings it was given before.
constexpr int kKeptFreeBytes = 256 << 20;
void keepLargeBlocksForReuse() {
  static const bool done = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
    mallopt(M_MXFAST, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

Host::Host()
    : callCounts_(size_t(Service::Count), 0),
      resolved_(size_t(Service::Count), false),
      withheldServices_(size_t(Service::Count), false) {
  if (gActive.load() != nullptr) {
    fprintf(stderr, "zkthost: only one host may be active in a process\n");
    abort();
  }
  keepLargeBlocksForReuse();
  watchCallsIntoThePlugin();
  folderItemClass_ = registry_.addBuiltinClass("FolderItem", registry_.objectClass());
  setUpFolderItemClass(folderItemClass_);
  std::lock_guard lock(gForeignLock);
  gHostThread = std::this_thread::get_id();
  gActive = this;
}

Host::~Host() {
  pendingException_ = Value();
  std::lock_guard lock(gForeignLock);
  gActive = nullptr;
  gHostThread = std::thread::id();
}

Host &Host::current() {
  Host *h = gActive.load();
  if (h == nullptr) {
    fprintf(stderr, "zkthost: a host service was called with no active host\n");
    abort();
  }
  return *h;
}

bool Host::active() { return gActive.load() != nullptr; }

Host *Host::forService(const char *service) {
  if (gHostThread.load() == std::this_thread::get_id()) {
    if (Host *h = gActive.load()) return h;
  }
  // Out of line, so that a call from the host's own thread sets up no frame for what follows.
  return [](const char *name) __attribute__((noinline, cold)) -> Host * {
    std::lock_guard lock(gForeignLock);
    Host *h = gActive.load();
    if (h != nullptr && std::find(h->pluginThreads_.begin(), h->pluginThreads_.end(), std::this_thread::get_id()) !=
                            h->pluginThreads_.end())
      return h;
    if (h == nullptr) {
      fprintf(stderr, "zkthost: %s was called with no active host; it answers with its failure result\n", name);
      return nullptr;
    }
    // The ledger's list of faults is the one part of a host that takes reports from any thread.
    h->ledger_.fault(std::string(name) + ": called from a thread the host did not call the plug-in on");
    return nullptr;
  }(service);
}

Host::PluginThread::PluginThread(Host &host) : host_(host) {
  std::lock_guard lock(gForeignLock);
  host_.pluginThreads_.push_back(std::this_thread::get_id());
}

Host::PluginThread::~PluginThread() {
  std::lock_guard lock(gForeignLock);
  auto &threads = host_.pluginThreads_;
  threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
}

// --- Failure plans and counts, which tests set through HostControls.

bool Host::spendPlannedFailure(Failure what) {
  auto it = failures_.find(what);
  if (it == failures_.end() || it->second.count == 0) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count > 0) --it->second.count;
  return true;
}

void *Host::resolve(const char *name) {
  Host *active = forService("the resolver");
  if (active == nullptr || name == nullptr) return nullptr;
  Host &h = *active;
  ++h.lookupCounts_[name];
  h.requested_.emplace(name);
  if (h.withheld_.count(name) || h.lacking_.count(name)) return nullptr;
  if (auto it = h.nullFirst_.find(name); it != h.nullFirst_.end() && it->second > 0) {
    --it->second;
    return nullptr;
  }
  if (strcmp(name, "REALGetRBVersion") == 0 && !h.version_) return nullptr;
  int index = serviceIndex(name);
  if (index < 0) return nullptr;
  h.resolved_[size_t(index)] = true;
  return serviceTable()[index].address;
}

bool Host::setWithout(std::string_view service) {
  int index = serviceIndex(std::string(service).c_str());
  if (index < 0) return false;
  lacking_.insert(std::string(service));
  withheldServices_[size_t(index)] = true;
  return true;
}

std::vector<std::string> Host::serviceNames() {
  std::vector<std::string> names;
  for (int i = 0; i < int(Service::Count); ++i) names.emplace_back(serviceTable()[i].name);
  return names;
}

std::vector<Host::ServiceRequest> Host::requestedServices() const {
  std::vector<ServiceRequest> requests;
  for (const std::string &name : requested_) {
    ServiceAnswer answer = ServiceAnswer::Served;
    if (serviceIndex(name.c_str()) < 0)
      answer = ServiceAnswer::Unknown;
    else if (withheld_.count(name) || lacking_.count(name) || (name == "REALGetRBVersion" && !version_))
      answer = ServiceAnswer::Withheld;
    requests.push_back({name, answer});
  }
  return requests;
}

void Host::refuse(int service) {
  const char *name = serviceTable()[service].name;
  if (withheldServices_[size_t(service)])
    ledger_.fault(std::string(name) + ": called although this host withholds it");
  else
    ledger_.fault(std::string(name) + ": called but never resolved from this host");
}

// --- Loading.

void Host::loadInProcess(PluginMain main) {
  CallBoundary boundary(ledger_, CallBoundary::kEntryPoint, "REALPluginMain");
  boundary.run([&] { main(&Host::resolve); });
}

namespace {

// Whether `address` lies in a segment that the loader mapped executable, as the program headers
// of the object holding it say.
bool inExecutableSegment(const void *address) {
  struct Search {
    uintptr_t address;
    bool executable;
  } search{reinterpret_cast<uintptr_t>(address), false};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &segment = info->dlpi_phdr[i];
          const uintptr_t low = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && s->address >= low && s->address - low < segment.p_memsz) {
            s->executable = (segment.p_flags & PF_X) != 0;
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.executable;
}

// Whether the exported entry point is code: a function symbol in an executable segment. Data
// exported under the name would be jumped into.
bool isFunction(void *symbol) {
  Dl_info info;
  void *found = nullptr;
  if (dladdr1(symbol, &info, &found, RTLD_DL_SYMENT) == 0 || found == nullptr) return false;
  const auto *entry = static_cast<const ElfW(Sym) *>(found);
  unsigned type = ELF64_ST_TYPE(entry->st_info);  // the same bits in 32-bit symbols
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && inExecutableSegment(symbol);
}

}  // namespace

std::optional<std::string> pluginFileProblem(const std::string &path, long long *size) {
  if (path.empty()) return "no plug-in path";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + strerror(errno);
  if (!S_ISREG(st.st_mode)) {
    const char *what = S_ISDIR(st.st_mode)                        ? "a folder"
                       : S_ISFIFO(st.st_mode)                     ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "not a file";
    return path + " is not a regular file (" + what + ")";
  }
  if (uintmax_t(st.st_size) > uintmax_t(kLargestHostSize))
    return path + " is " + std::to_string(uintmax_t(st.st_size)) + " bytes, more than a plug-in may be (" +
           std::to_string(kLargestHostSize) + ")";
  if (size) *size = st.st_size;
  return std::nullopt;
}

bool Host::loadModule(const std::string &path, std::string *error) {
  auto failWith = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  if (module_ != nullptr) return failWith("a plug-in is already loaded");
  long long size = 0;
  if (auto problem = pluginFileProblem(path, &size)) return failWith(*problem);
  // The dynamic loader searches the library path for a name without a slash; a plug-in named so
  // is a file in the working directory, as every other path is.
  std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
  ModuleCopy copy;
  if (void *loaded = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    // Loaded by an earlier host, its caches already filled: a private copy starts with them empty.
    dlclose(loaded);
    std::string why;
    if (!copy.make(path, size, &why)) return failWith(why);
    loadPath = copy.path();
  }
  // Never closed: a host keeps its plug-ins until the process ends, and so do the caches the
  // plug-in fills for the life of the process. Nor can the plug-in unload itself: a dlclose of
  // its own handle leaves it mapped, so no later call jumps into memory that is gone.
  module_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module_ == nullptr) return failWith(std::string("cannot load the plug-in: ") + dlerror());
  void *main = dlsym(module_, "REALPluginMain");
  if (main == nullptr) return failWith("the plug-in does not export REALPluginMain");
  if (!isFunction(main)) return failWith("REALPluginMain is not a function");
  loadInProcess(reinterpret_cast<PluginMain>(main));
  return true;
}

// --- Values.

// The host's sizes are 32-bit: asking for more is a fault of the caller, not a size to truncate.
bool Host::fitsTheHost(size_t size, const char *what) {
  if (size <= kLargestHostSize) return true;
  ledger_.fault(std::string(what) + " of " + std::to_string(size) + " exceeds the host's 32-bit sizes");
  return false;
}

Value Host::string(std::string_view bytes, uint32_t encoding) {
  if (!fitsTheHost(bytes.size(), "a string")) return Value();
  return Value::adopt(ledger_, HandleKind::String, ledger_.makeString(bytes, encoding));
}

Value Host::stringInPlace(size_t capacity, uint32_t encoding,
                          const std::function<size_t(unsigned char *, size_t)> &fill) {
  if (!fitsTheHost(capacity, "a string")) return Value();
  return Value::adopt(ledger_, HandleKind::String, ledger_.makeStringInPlace(capacity, encoding, fill));
}

Value Host::utf8(std::string_view text) { return string(text, kEncodingUTF8); }

Value Host::memoryBlock(std::string_view bytes) {
  if (!fitsTheHost(bytes.size(), "a memory block")) return Value();
  MemoryBlockRecord *b = ledger_.makeMemoryBlock(int32_t(bytes.size()));
  if (b == nullptr) return Value();
  if (!bytes.empty()) memcpy(b->data, bytes.data(), bytes.size());
  return Value::adopt(ledger_, HandleKind::MemoryBlock, b);
}

Value Host::newObject(std::string_view className) {
  ClassInfo *cls = registry_.findClass(className);
  if (cls == nullptr) return Value();
  return Value::adopt(ledger_, HandleKind::Object, ledger_.makeObject(cls));
}

namespace {

// Stores `e` as an element of the type `element` describes; false when it is not a value of that
// type.
bool storeElement(Ledger &ledger, const TypeFacts &element, const Value &e, unsigned char *slot) {
  using T = Value::Type;
  switch (element.kind) {
    case TypeKind::WholeNumber: {  // Integer, the one whole-number element type
      if ((e.type() != T::Integer && e.type() != T::Color) || !fitsWholeNumber(element.type, e.asInteger()))
        return false;
      const int32_t i = int32_t(e.asInteger());
      memcpy(slot, &i, sizeof i);
      return true;
    }
    case TypeKind::RealNumber: {
      if (e.type() != T::Integer && e.type() != T::Double) return false;
      const double d = e.asDouble();
      memcpy(slot, &d, sizeof d);
      return true;
    }
    case TypeKind::Boolean:
      if (e.type() != T::Boolean) return false;
      *slot = e.asBoolean() ? 1 : 0;
      return true;
    default: {
      // Strings in a string array; objects, memory blocks and arrays, all objects to script code,
      // in an object array; nil in either.
      const bool isObject = e.type() == T::Object || e.type() == T::MemoryBlock || e.type() == T::Array;
      if (!e.isNil() && (element.kind == TypeKind::String ? e.type() != T::String : !isObject)) return false;
      void *handle = e.handle();
      memcpy(slot, &handle, sizeof handle);
      if (handle != nullptr) ledger.retain(handle);
      return true;
    }
  }
}

// The element stored in `slot` as storeElement stores one of the type `element` describes; a
// handle that is no longer alive reads as nil.
Value loadElement(Ledger &ledger, const TypeFacts &element, const unsigned char *slot) {
  switch (element.kind) {
    case TypeKind::WholeNumber: {
      int32_t i;
      memcpy(&i, slot, sizeof i);
      return Value::integer(i);
    }
    case TypeKind::RealNumber: {
      double d;
      memcpy(&d, slot, sizeof d);
      return Value::number(d);
    }
    case TypeKind::Boolean: return Value::boolean(*slot != 0);
    default: {
      void *handle;
      memcpy(&handle, slot, sizeof handle);
      auto kind = ledger.kindOf(handle);
      return kind ? Value::retain(ledger, *kind, handle) : Value();
    }
  }
}

}  // namespace

std::optional<int32_t> Host::arrayCount(const Value &array, std::string_view who) {
  auto *a = static_cast<const ArrayRecord *>(array.handle());
  if (array.type() != Value::Type::Array || a == nullptr || !ledger_.arrayIntact(a, who)) return std::nullopt;
  return a->count;
}

Value Host::arrayElement(const Value &array, int32_t index) {
  auto *a = static_cast<const ArrayRecord *>(array.handle());
  if (array.type() != Value::Type::Array || a == nullptr || !ledger_.arrayIntact(a, "reading an array") || index < 0 ||
      index >= a->count)
    return Value();
  const TypeFacts &element = typeFacts(elementBaseType(a->elementType));
  return loadElement(ledger_, element, static_cast<const unsigned char *>(a->elements) + size_t(index) * element.width);
}

Value Host::builtinProperty(const Value &object, std::string_view lowerCaseName) {
  if (object.type() != Value::Type::Object || ledger_.objectWords(object.handle()) == nullptr) return Value();
  auto &bag = ledger_.builtinProperties(static_cast<ObjectRecord *>(object.handle()));
  auto it = bag.find(lowerCaseName);
  return it == bag.end() ? Value() : it->second;
}

Value Host::newArray(ArrayElement type, const std::vector<Value> &elements) {
  if (!fitsTheHost(elements.size(), "an array")) return Value();
  const TypeFacts &element = typeFacts(elementBaseType(type));
  ArrayRecord *a = ledger_.makeArray(type, int32_t(elements.size()));
  if (a == nullptr) return Value();
  Value array = Value::adopt(ledger_, HandleKind::Array, a);
  auto *slots = static_cast<unsigned char *>(a->elements);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (storeElement(ledger_, element, elements[i], slots + i * element.width)) continue;
    // The elements stored so far go with the array; what follows was never stored.
    a->count = int32_t(i);
    ledger_.fault("element " + std::to_string(i) + " of a new array is not " + std::string(element.description));
    return Value();
  }
  return array;
}

Value Host::boxVariant(const Value &value) {
  BaseType type;
  switch (value.type()) {
    case Value::Type::Nil: return Value();
    case Value::Type::Integer: type = BaseType::Integer; break;
    case Value::Type::Double: type = BaseType::Double; break;
    case Value::Type::Boolean: type = BaseType::Boolean; break;
    case Value::Type::Color: type = BaseType::Color; break;
    case Value::Type::String: type = BaseType::String; break;
    default: return value;  // objects and arrays are variants as they are
  }
  const int32_t code = typeFacts(type).varType;
  ObjectRecord *o = ledger_.makeObject(registry_.variantClass());
  if (o == nullptr) return Value();
  ledger_.builtinProperties(o)["type"] = Value::integer(code);
  ledger_.builtinProperties(o)["value"] = value;
  return Value::adopt(ledger_, HandleKind::Object, o);
}


const ObjectWords *Host::objectWords(const void *object) const {
  // The look compares the record with the host's words and may put the record back and report a
  // fault: what the host keeps is the same after, as a const reader must leave it.
  return const_cast<Ledger &>(ledger_).objectWords(object);
}

const ClassInfo *Host::classOf(const void *object) const {
  const ObjectWords *o = objectWords(object);
  return o ? o->cls : nullptr;
}

void Host::checkRecords() {
  for (std::string &problem : registry_.recordProblems()) ledger_.fault(std::move(problem));
  ledger_.checkLentStrings();
  for (std::string &changed : restoreSignalDispositions()) ledger_.fault(std::move(changed));
}

void Host::raise(ObjectRecord *exception) { pendingException_ = Value::retain(ledger_, HandleKind::Object, exception); }

}  // namespace zkthost
