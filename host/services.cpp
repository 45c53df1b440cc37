// The implementations of the host's services. Each counts its call, checks the handles it is
// given against the ledger (a dead or foreign handle is a fault and gets the service's empty
// answer) and otherwise behaves as the host's documented contract says.
#include "host/services.h"

#include <cstdlib>
#include <cstring>

#include "host/encodings.h"
#include "host/host.h"
#include "host/plugin_records.h"

namespace zkthost {
namespace {

// Fetches the current host and counts one call, so a service goes through here exactly once.
// Helpers that are not services themselves use Host::current() and leave the count alone.
Host &host(Service service) {
  Host &h = Host::current();
  h.countCall(int(service));
  return h;
}

// A handle argument that may be nil: null when it is nil or not a live handle of that kind.
template <typename Record>
Record *checked(Host &h, const void *handle, HandleKind kind, const char *service) {
  // Nil is a legal argument and passes without a fault; only a non-null handle that is dead or of
  // another kind is recorded.
  if (handle == nullptr) return nullptr;
  if (!h.ledger().isLive(handle, kind)) {
    h.ledger().fault(std::string(service) + ": not a live " + kindName(kind) + " handle");
    return nullptr;
  }
  // Record must be the type that belongs to `kind`, as the cast rests on the ledger's word alone.
  // The four wrappers below keep those pairs together.
  return static_cast<Record *>(const_cast<void *>(handle));
}

StringRecord *str(Host &h, const void *s, const char *service) {
  return checked<StringRecord>(h, s, HandleKind::String, service);
}
ObjectRecord *obj(Host &h, const void *o, const char *service) {
  return checked<ObjectRecord>(h, o, HandleKind::Object, service);
}
ArrayRecord *arr(Host &h, const void *a, const char *service) {
  return checked<ArrayRecord>(h, a, HandleKind::Array, service);
}
MemoryBlockRecord *block(Host &h, const void *b, const char *service) {
  return checked<MemoryBlockRecord>(h, b, HandleKind::MemoryBlock, service);
}

// The text starts one byte into storage. The view owns nothing and is good only while the string
// lives.
std::string_view textOf(const StringRecord *s) {
  return {reinterpret_cast<const char *>(s->storage + 1), size_t(s->length)};
}

// The text of `s` in `encoding`, as a new string, or null when it does not convert.
StringRecord *converted(Host &h, StringRecord *s, uint32_t encoding) {
  // A failure called for by failNow looks to the caller just like text that does not convert: both
  // give null.
  if (h.failNow(Failure::Conversion)) return nullptr;
  auto text = convertText(textOf(s), uint32_t(s->encoding), encoding);
  if (!text) return nullptr;
  return h.ledger().makeString(*text, encoding);
}

}  // namespace

namespace svc {

// --- Loading and registration.

void RegisterPluginVersion(int32_t version) { host(Service::RegisterPluginVersion).registry().registerPluginVersion(version); }

double REALGetRBVersion() { return host(Service::REALGetRBVersion).version().value_or(0.0); }

void PluginRegisterClass(void *record) { host(Service::PluginRegisterClass).registry().registerClass(record); }
void PluginRegisterClassExtension(void *record) {
  host(Service::PluginRegisterClassExtension).registry().registerExtension(record);
}
void PluginRegisterMethod(const void *record) { host(Service::PluginRegisterMethod).registry().registerMethod(record); }

// --- Strings.

int PluginGetStringData(void *string, uint32_t encoding, StringDataRecord *record) {
  Host &h = host(Service::PluginGetStringData);
  StringRecord *s = str(h, string, "PluginGetStringData");
  if (s == nullptr || record == nullptr) return 0;
  // The holder is the string whose bytes the plug-in will read: the argument itself with one more
  // reference, or a fresh conversion. Either way one reference belongs to the record until
  // PluginDisposeStringData gives it back.
  StringRecord *holder = s;
  // kEncodingNone asks for the bytes as they are. The record then reports kEncodingNone, the
  // encoding asked for, and not the string's own.
  if (encoding == kEncodingNone || encoding == uint32_t(s->encoding)) {
    ++s->refs;
  } else {
    holder = converted(h, s, encoding);
    if (holder == nullptr) return 0;
  }
  record->data = holder->storage + 1;
  record->length = uint32_t(holder->length);
  record->encoding = encoding;
  // The data pointer is the key under which the ledger finds the holder again, so the plug-in must
  // hand the record back with that pointer unchanged.
  h.ledger().holdStringData(record->data, holder);
  return 1;
}

void PluginDisposeStringData(StringDataRecord *record) {
  Host &h = host(Service::PluginDisposeStringData);
  if (record == nullptr) return;
  StringRecord *holder = h.ledger().takeStringData(record->data);
  if (holder == nullptr) {
    h.ledger().fault("PluginDisposeStringData: a record the host did not fill, or one disposed of twice");
    return;
  }
  h.ledger().release(holder);
  // Cleared so that the record no longer points at text that may have been freed with its last
  // reference.
  record->data = nullptr;
  record->length = 0;
}

const char *StringGetCString(void *string) {
  Host &h = host(Service::StringGetCString);
  StringRecord *s = str(h, string, "StringGetCString");
  // Points into the string itself and takes no reference, so the caller must keep the string alive
  // while using it. Nil and dead handles give an empty text, not null.
  return s ? reinterpret_cast<const char *>(s->storage + 1) : "";
}

uint32_t REALGetStringEncoding(void *string) {
  Host &h = host(Service::REALGetStringEncoding);
  StringRecord *s = str(h, string, "REALGetStringEncoding");
  return s ? uint32_t(s->encoding) : kEncodingNone;
}

// Changes the tag and leaves the bytes alone, for everyone who holds this string.
// REALConvertString is the one that rewrites the text, into a new string.
void REALSetStringEncoding(void *string, uint32_t encoding) {
  Host &h = host(Service::REALSetStringEncoding);
  if (StringRecord *s = str(h, string, "REALSetStringEncoding")) s->encoding = encoding;
}

void *REALConvertString(void *string, uint32_t encoding) {
  Host &h = host(Service::REALConvertString);
  StringRecord *s = str(h, string, "REALConvertString");
  if (s == nullptr) return nullptr;
  // Even when the encoding is already the one asked for, the result is a new string and not the
  // argument with another reference.
  return converted(h, s, encoding);
}

void *REALBuildString(const void *bytes, int32_t length) {
  Host &h = host(Service::REALBuildString);
  // Null bytes with length 0 are accepted and give an empty string.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  if (h.failNow(Failure::StringBuild)) return nullptr;
  // The host cannot know what the bytes are, so the string starts out as kEncodingNone;
  // REALSetStringEncoding can tag it afterwards.
  return h.ledger().makeString({static_cast<const char *>(bytes), size_t(length)}, kEncodingNone);
}

void REALLockString(void *string) {
  Host &h = host(Service::REALLockString);
  if (str(h, string, "REALLockString")) h.ledger().retain(string);
}

void REALUnlockString(void *string) {
  Host &h = host(Service::REALUnlockString);
  // Tests the handle itself instead of going through str, so that the fault can speak of an
  // over-release.
  if (string != nullptr && !h.ledger().isLive(string, HandleKind::String)) {
    h.ledger().fault("REALUnlockString: over-release of a string that is no longer alive");
    return;
  }
  if (string) h.ledger().release(string);
}

// --- Objects and classes.

void REALLockObject(void *object) {
  Host &h = host(Service::REALLockObject);
  // Asks only whether the handle is live, not for HandleKind::Object, so arrays, memory blocks and
  // strings can be locked here as well.
  if (object != nullptr && !h.ledger().kindOf(object)) {
    h.ledger().fault("REALLockObject: not a live handle");
    return;
  }
  if (object) h.ledger().retain(object);
}

void REALUnlockObject(void *object) {
  Host &h = host(Service::REALUnlockObject);
  if (object != nullptr && !h.ledger().kindOf(object)) {
    h.ledger().fault("REALUnlockObject: over-release of a handle that is no longer alive");
    return;
  }
  if (object) h.ledger().release(object);
}

void *PluginNewInstance(const char *className) {
  Host &h = host(Service::PluginNewInstance);
  if (className == nullptr) return nullptr;
  ClassInfo *cls = h.registry().findClass(className);
  // The class is looked up first, so failNow is asked only about instances that could have been
  // made.
  if (cls == nullptr || h.failNow(Failure::NewInstance)) return nullptr;
  return h.ledger().makeObject(cls);
}

// The result is the registry's ClassInfo, which plug-ins pass on as an opaque reference. It is not
// a ledger handle and is not to be locked or unlocked.
void *pluginObjectType(const char *className) {
  Host &h = host(Service::pluginObjectType);
  return className ? h.registry().findClass(className) : nullptr;
}

int RuntimeObjectIsa(void *object, void *classRef) {
  Host &h = host(Service::RuntimeObjectIsa);
  ObjectRecord *o = obj(h, object, "RuntimeObjectIsa");
  if (o == nullptr || classRef == nullptr) return 0;
  // classRef is cast straight back to ClassInfo, so it has to be a value that pluginObjectType
  // returned.
  return Registry::isA(o->cls, static_cast<ClassInfo *>(classRef)) ? 1 : 0;
}

void RuntimeRaiseException(void *exception) {
  Host &h = host(Service::RuntimeRaiseException);
  // A nil or dead exception raises nothing, and the call simply returns.
  if (ObjectRecord *o = obj(h, exception, "RuntimeRaiseException")) h.raise(o);
}

namespace {

// Reads a property of an object, built-in or registered, into a Value.
std::optional<Value> readProperty(Host &h, ObjectRecord *o, const char *name) {
  if (o == nullptr || name == nullptr) return std::nullopt;
  // Values kept in the ledger for the object come first, under case-folded names; only a name not
  // found there goes to the registered properties and their getters.
  auto &bag = h.ledger().builtinProperties(o);
  if (auto it = bag.find(foldCase(name)); it != bag.end()) return it->second;
  if (h.registry().findProperty(o->cls, name) == nullptr) return std::nullopt;
  // Holds a reference to the object while the getter runs, so it survives a getter that drops the
  // last other one.
  Value self = Value::retain(HandleKind::Object, o);
  CallResult r = h.getProperty(self, name);
  if (!r.ok()) return std::nullopt;
  return r.result;
}

}  // namespace

int REALGetPropValueInt(void *object, const char *name, int32_t *value) {
  Host &h = host(Service::REALGetPropValueInt);
  auto v = readProperty(h, obj(h, object, "REALGetPropValueInt"), name);
  if (!v || value == nullptr) return 0;
  // Booleans and colors pass as integers, but a double is refused, not rounded. *value is left
  // untouched whenever the result is 0.
  if (v->type() != Value::Type::Integer && v->type() != Value::Type::Boolean && v->type() != Value::Type::Color)
    return 0;
  *value = int32_t(v->asInteger());
  return 1;
}

int REALGetPropValueString(void *object, const char *name, void **value) {
  Host &h = host(Service::REALGetPropValueString);
  auto v = readProperty(h, obj(h, object, "REALGetPropValueString"), name);
  if (!v || value == nullptr) return 0;
  // A nil property counts as success: the result is 1 and *value is null, so callers must test
  // both. The reference handed over has to be given back with REALUnlockString.
  if (v->type() != Value::Type::String && v->type() != Value::Type::Nil) return 0;
  *value = v->release();  // the caller's reference
  return 1;
}

int REALGetPropValueObject(void *object, const char *name, void **value) {
  Host &h = host(Service::REALGetPropValueObject);
  auto v = readProperty(h, obj(h, object, "REALGetPropValueObject"), name);
  if (!v || value == nullptr) return 0;
  // Only objects and nil pass; a string property gives 0 here. The caller owes a REALUnlockObject
  // for what it receives.
  if (v->type() != Value::Type::Object && v->type() != Value::Type::Nil) return 0;
  *value = v->release();
  return 1;
}

int REALSetPropValueString(void *object, const char *name, void *value) {
  Host &h = host(Service::REALSetPropValueString);
  ObjectRecord *o = obj(h, object, "REALSetPropValueString");
  if (o == nullptr || name == nullptr) return 0;
  // Nil is a valid value and empties the property, while a dead handle is a fault and changes
  // nothing.
  if (value != nullptr && !str(h, value, "REALSetPropValueString")) return 0;
  Value v = Value::retain(HandleKind::String, value);
  auto &bag = h.ledger().builtinProperties(o);
  if (auto it = bag.find(foldCase(name)); it != bag.end()) {
    // A stored value keeps its kind: text may replace text or nil, but not, say, an integer.
    if (it->second.type() != Value::Type::String && !it->second.isNil()) return 0;
    it->second = v;
    return 1;
  }
  // For registered properties the declared type decides, before any setter is called.
  const PropertyInfo *p = h.registry().findProperty(o->cls, name);
  if (p == nullptr || p->type != BaseType::String) return 0;
  Value self = Value::retain(HandleKind::Object, o);
  return h.setProperty(self, name, v).ok() ? 1 : 0;
}

// --- Arrays.

int32_t RuntimeUBound(void *array) {
  Host &h = host(Service::RuntimeUBound);
  ArrayRecord *a = arr(h, array, "RuntimeUBound");
  // The upper bound is the last index: 3 elements give 2 and an empty array gives -1, which is
  // also the answer for nil or a dead handle.
  return a ? a->count - 1 : -1;
}

void *RuntimeArrayCreateSingleDimBoundedArray(int32_t type, int32_t upperBound) {
  Host &h = host(Service::RuntimeArrayCreateSingleDimBoundedArray);
  // The type is range-checked before it is cast, which relies on Integer and Boolean being the
  // first and last enumerators. An upperBound of -1 asks for an empty array, 4 for five elements.
  if (type < int32_t(ArrayElement::Integer) || type > int32_t(ArrayElement::Boolean) || upperBound < -1)
    return nullptr;
  return h.ledger().makeArray(ArrayElement(type), upperBound + 1);
}

namespace {

// Plug-ins call this directly through the address from RuntimeArrayDirectGetInsertProc, so it is
// not counted as a service call. The array must hold strings or objects: whatever is not a string
// array is treated as one of objects.
void insertHandle(void *array, int32_t index, void *value) {
  Host &h = Host::current();
  ArrayRecord *a = arr(h, array, "array insert");
  if (a == nullptr) return;
  HandleKind kind = a->elementType == ArrayElement::String ? HandleKind::String : HandleKind::Object;
  if (value != nullptr && !h.ledger().isLive(value, kind)) {
    h.ledger().fault("array insert: element is not a live handle of the array's kind");
    return;
  }
  // An index equal to count is allowed and appends.
  if (index < 0 || index > a->count) {
    h.ledger().fault("array insert: index out of range");
    return;
  }
  if (a->count == a->capacity) {
    // Capacity goes from 0 to 8, then 16, 32 and so on, so repeated appends seldom reallocate.
    int32_t capacity = a->capacity < 8 ? 8 : a->capacity * 2;
    void *grown = realloc(a->elements, size_t(capacity) * sizeof(void *));
    // realloc leaves the old block in place when it fails, so the array is unchanged; the element
    // is not inserted and gets no reference.
    if (grown == nullptr) return;
    a->elements = grown;
    a->capacity = capacity;
  }
  auto **slots = static_cast<void **>(a->elements);
  // Opens the gap. With 3 elements and index 1, the slots 1 and 2 move to 2 and 3. The ranges
  // overlap, hence memmove.
  memmove(slots + index + 1, slots + index, size_t(a->count - index) * sizeof(void *));
  slots[index] = value;
  ++a->count;
  // The array takes its own reference; the caller keeps its one and still has to release it.
  if (value) h.ledger().retain(value);
}

void *getHandle(void *array, int32_t index) {
  Host &h = Host::current();
  ArrayRecord *a = arr(h, array, "array get");
  if (a == nullptr) return nullptr;
  if (index < 0 || index >= a->count) {
    h.ledger().fault("array get: index out of range");
    return nullptr;
  }
  void *element = static_cast<void **>(a->elements)[index];
  // The caller receives a reference of its own and must release it. Null can mean a nil element as
  // well as a bad index.
  if (element) h.ledger().retain(element);
  return element;
}

// The insert and get procedures treat every slot as a pointer, which is true of these two element
// types only; for others their addresses are not given out.
bool holdsHandles(const ArrayRecord *a) {
  return a->elementType == ArrayElement::String || a->elementType == ArrayElement::Object;
}

}  // namespace

void *RuntimeArrayDirectGetInsertProc(void *array) {
  Host &h = host(Service::RuntimeArrayDirectGetInsertProc);
  ArrayRecord *a = arr(h, array, "RuntimeArrayDirectGetInsertProc");
  // The address does not depend on this particular array, which only decides whether one is given;
  // the array is passed again at each call.
  return a && holdsHandles(a) ? reinterpret_cast<void *>(&insertHandle) : nullptr;
}

void *RuntimeArrayDirectGetGetProc(void *array) {
  Host &h = host(Service::RuntimeArrayDirectGetGetProc);
  ArrayRecord *a = arr(h, array, "RuntimeArrayDirectGetGetProc");
  return a && holdsHandles(a) ? reinterpret_cast<void *>(&getHandle) : nullptr;
}

void *REALLoadGlobalMethod(const char *module, const char *declaration) {
  host(Service::REALLoadGlobalMethod);
  (void)module;
  // The declaration alone selects the method, and module plays no part.
  return declaration ? hostGlobalMethod(declaration) : nullptr;
}

// --- Memory blocks.

void *newMemoryBlock(int32_t size) {
  Host &h = host(Service::newMemoryBlock);
  // Size 0 is allowed and makes an empty block.
  if (size < 0 || h.failNow(Failure::MemoryBlock)) return nullptr;
  return h.ledger().makeMemoryBlock(size);
}

void *memoryBlockGetPtr(void *memoryBlock) {
  Host &h = host(Service::memoryBlockGetPtr);
  MemoryBlockRecord *b = block(h, memoryBlock, "memoryBlockGetPtr");
  // The pointer leads into the block and carries no reference, so the block must be kept alive
  // while it is used.
  return b ? b->data : nullptr;
}

int32_t memoryBlockGetSize(void *memoryBlock) {
  Host &h = host(Service::memoryBlockGetSize);
  MemoryBlockRecord *b = block(h, memoryBlock, "memoryBlockGetSize");
  return b ? b->size : 0;
}

// --- Yielding: this host has no pending work of its own to run.
void REALYieldToRB() { host(Service::REALYieldToRB); }

}  // namespace svc

// --- The host's own global methods.
namespace {

int32_t LenB(void *string) {
  Host &h = Host::current();
  StringRecord *s = str(h, string, "LenB");
  // Counts bytes, not characters: length is the same number textOf uses for the byte view.
  return s ? int32_t(s->length) : 0;
}

// VarType codes: 0 nil, 2 Integer, 5 Double, 8 String, 9 Object, 11 Boolean, 16 Color;
// arrays add 0x1000 to their element's code.
int32_t VarType(void *variant) {
  Host &h = Host::current();
  if (variant == nullptr) return 0;
  auto kind = h.ledger().kindOf(variant);
  if (!kind) {
    h.ledger().fault("VarType: not a live handle");
    return 0;
  }
  switch (*kind) {
    case HandleKind::String: return 8;
    case HandleKind::MemoryBlock: return 9;
    case HandleKind::Object: {
      auto *o = static_cast<ObjectRecord *>(variant);
      // A Variant object answers for the value inside it, through its stored "type" entry, or 0 if
      // it has none. Any other object is simply 9.
      if (o->cls != h.registry().variantClass()) return 9;
      auto &bag = h.ledger().builtinProperties(o);
      auto it = bag.find("type");
      return it == bag.end() ? 0 : int32_t(it->second.asInteger());
    }
    case HandleKind::Array: {
      switch (static_cast<ArrayRecord *>(variant)->elementType) {
        // The flag and the element's code share one number, so a string array gives 0x1000 | 8 =
        // 0x1008.
        case ArrayElement::Integer: return 0x1000 | 2;
        case ArrayElement::Double: return 0x1000 | 5;
        case ArrayElement::String: return 0x1000 | 8;
        case ArrayElement::Object: return 0x1000 | 9;
        case ArrayElement::Boolean: return 0x1000 | 11;
      }
    }
  }
  return 0;
}

struct HostMethod {
  const char *declaration;
  void *function;
};
// The declarations are parsed at each lookup and compared in that form, so spacing and letter case
// may differ from a plug-in's. Each must parse, because hostGlobalMethod uses the result without
// testing it.
const HostMethod kHostMethods[] = {
    {"LenB( s as string ) as integer", reinterpret_cast<void *>(&LenB)},
    {"VarType(value As Variant) As Int32", reinterpret_cast<void *>(&VarType)},
};

// Built from the service list by the macro, one entry per service, so each name always stands
// beside its own function.
const ServiceEntry kServices[] = {
#define HOST_SERVICE(name) {#name, reinterpret_cast<void *>(&svc::name)},
#include "host/service_list.def"
#undef HOST_SERVICE
};
// Stops the build when the table and the Service enumeration differ in length. It compares the
// counts, not the order.
static_assert(std::size(kServices) == size_t(Service::Count));

}  // namespace

void *hostGlobalMethod(const char *declaration) {
  auto wanted = parseDeclaration(declaration);
  if (!wanted.declaration) return nullptr;
  for (const HostMethod &m : kHostMethods) {
    auto known = parseDeclaration(m.declaration);
    // Name and described signature must both agree: a plug-in that declares LenB with another
    // result type gets null, not a function it would call wrongly.
    if (equalsIgnoreCase(known.declaration->name, wanted.declaration->name) &&
        describe(*known.declaration) == describe(*wanted.declaration))
      return m.function;
  }
  return nullptr;
}

// The table has no end marker; it holds Service::Count entries.
const ServiceEntry *serviceTable() { return kServices; }

// Matches the exact spelling, unlike class and method names, and gives -1 for an unknown one.
int serviceIndex(const char *name) {
  for (size_t i = 0; i < std::size(kServices); ++i)
    if (strcmp(kServices[i].name, name) == 0) return int(i);
  return -1;
}

}  // namespace zkthost
