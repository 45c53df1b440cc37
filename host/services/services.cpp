// The implementations of the host's services. Each counts its call, faults a call that the
// plug-in did not resolve from this host, checks the handles it is given against the ledger (a
// dead, foreign or wrong-kind handle is a fault and gets the service's empty answer) and
// otherwise behaves as the host's documented contract says (service_support.h).
#include "host/services/services.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/registration/case_folding.h"
#include "host/services/encodings.h"
#include "host/services/file_manager_services.h"
#include "host/services/folder_items.h"
#include "host/host.h"
#include "host/call_boundary.h"
#include "host/registration/definitions.h"
#include "host/services/service_support.h"
#include "host/registration/signature.h"
#include "host/types.h"

namespace zkthost {
namespace {

std::string_view textOf(const StringRecord *s) {
  // The text starts one byte into the storage and its size comes from `length`, so zero bytes
  // inside it survive. Nothing is copied: the view is good only while the record and its storage
  // stay as they are.
  return {reinterpret_cast<const char *>(s->storage + 1), size_t(s->length)};
}

// The text of `s` in `encoding`, as a new string, or null when it does not convert.
StringRecord *converted(Host &h, StringRecord *s, uint32_t encoding) {
  if (plannedFailure(h, Failure::Conversion)) return nullptr;
  auto text = convertText(textOf(s), uint32_t(s->encoding), encoding);
  if (!text) return nullptr;
  return h.ledger().makeString(*text, encoding);
}

}  // namespace

namespace svc {

// --- Loading and registration.

// Registration belongs to the plug-in's entry point; a record handed over from inside a method
// the host is calling would change what the host serves under its callers' feet.
template <typename Register>
void registration(Service service, Register read) {
  Host &h = serving(service);
  const char *name = serviceTable()[int(service)].name;
  // The refusal comes before `read` runs, so the record handed over is not looked at. The registry
  // learns of the attempt and the ledger records the fault; the plug-in gets no answer, since the
  // registration services return nothing.
  if (CallBoundary::insideRegisteredFunction()) {
    h.registry().refuseFromInsideACall(name);
    h.ledger().fault(std::string(name) + ": called from inside a call into the plug-in, not from its entry point; the record is not used");
    return;
  }
  // `read` gives back the text of a fault, or nothing when the registry found none; the service's
  // name is put in front of it here.
  if (std::optional<std::string> fault = read(h.registry())) h.ledger().fault(std::string(name) + ": " + *fault);
}

void RegisterPluginVersion(int32_t version) {
  registration(Service::RegisterPluginVersion, [&](Registry &r) {
    r.registerPluginVersion(version);
    return std::optional<std::string>();
  });
}

double REALGetRBVersion() { return serving(Service::REALGetRBVersion).version().value_or(0.0); }

void PluginRegisterClass(void *record) {
  registration(Service::PluginRegisterClass, [&](Registry &r) { return r.registerClass(record); });
}
void PluginRegisterClassExtension(void *record) {
  registration(Service::PluginRegisterClassExtension, [&](Registry &r) { return r.registerExtension(record); });
}
void PluginRegisterMethod(const void *record) {
  registration(Service::PluginRegisterMethod, [&](Registry &r) { return r.registerMethod(record); });
}

// --- Strings.

int PluginGetStringData(void *string, uint32_t encoding, StringDataRecord *record) {
  Host &h = serving(Service::PluginGetStringData);
  StringRecord *s = stringArgument(h, string, "PluginGetStringData");
  if (s == nullptr || record == nullptr) return booleanAnswer(false);
  // `holder` is the string whose bytes are lent, and it must carry one reference for the loan
  // whichever branch is taken: the string itself gains one, while a converted copy comes with the
  // one it was made with. For a string at 1 reference, the loan brings it to 2 and a refused loan
  // takes it back to 1.
  StringRecord *holder = s;
  if (encoding == kEncodingNone || encoding == uint32_t(s->encoding)) {
    ++s->refs;
  } else {
    holder = converted(h, s, encoding);
    if (holder == nullptr) return booleanAnswer(false);
  }
  if (!h.ledger().lendStringData(holder, "PluginGetStringData")) {
    h.ledger().release(holder);
    return booleanAnswer(false);
  }
  // The record is filled in only once nothing can fail any more, so a false answer leaves it as
  // the plug-in passed it. `encoding` is echoed as requested: asking with kEncodingNone gives
  // kEncodingNone back, even for a string labelled otherwise.
  record->data = holder->storage + 1;
  record->length = uint32_t(holder->length);
  record->encoding = encoding;
  return booleanAnswer(true);
}

void PluginDisposeStringData(StringDataRecord *record) {
  Host &h = serving(Service::PluginDisposeStringData);
  if (record == nullptr) return;
  if (!h.ledger().returnStringData(record->data)) {
    h.ledger().fault("PluginDisposeStringData: a record the host did not fill, or one disposed of twice");
    return;
  }
  record->data = nullptr;
  record->length = 0;
}

const char *StringGetCString(void *string) {
  Host &h = serving(Service::StringGetCString);
  StringRecord *s = stringArgument(h, string, "StringGetCString");
  // An empty C string and not null, so that a plug-in that reads the result straight away has
  // something to read.
  if (s == nullptr) return "";
  h.ledger().lendForReading(s, "StringGetCString");
  return reinterpret_cast<const char *>(s->storage + 1);
}

uint32_t REALGetStringEncoding(void *string) {
  Host &h = serving(Service::REALGetStringEncoding);
  StringRecord *s = stringArgument(h, string, "REALGetStringEncoding");
  return s ? uint32_t(s->encoding) : kEncodingNone;
}

void REALSetStringEncoding(void *string, uint32_t encoding) {
  Host &h = serving(Service::REALSetStringEncoding);
  if (StringRecord *s = stringArgument(h, string, "REALSetStringEncoding")) h.ledger().setEncoding(s, encoding);
}

void *REALConvertString(void *string, uint32_t encoding) {
  Host &h = serving(Service::REALConvertString);
  StringRecord *s = stringArgument(h, string, "REALConvertString");
  if (s == nullptr) return nullptr;
  // There is no shortcut for an encoding the string already has: unlike PluginGetStringData, which
  // then lends the same record, this goes through the conversion and hands over a new string.
  return converted(h, s, encoding);
}

void *REALBuildString(const void *bytes, int32_t length) {
  Host &h = serving(Service::REALBuildString);
  // A negative length must stop here, because the cast to size_t below would turn -1 into the
  // largest possible size. Null bytes are accepted with a length of 0, which builds an empty
  // string.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  if (plannedFailure(h, Failure::StringBuild)) return nullptr;
  return h.ledger().makeString({static_cast<const char *>(bytes), size_t(length)}, kEncodingNone);
}

void REALLockString(void *string) {
  Host &h = serving(Service::REALLockString);
  if (stringArgument(h, string, "REALLockString")) h.ledger().retain(string);
}

void REALUnlockString(void *string) {
  Host &h = serving(Service::REALUnlockString);
  if (stringArgument(h, string, "REALUnlockString")) h.ledger().release(string);
}

// --- Objects and classes.

void REALLockObject(void *object) {
  Host &h = serving(Service::REALLockObject);
  if (object != nullptr && objectLikeArgument(h, object, "REALLockObject")) h.ledger().retain(object);
}

void REALUnlockObject(void *object) {
  Host &h = serving(Service::REALUnlockObject);
  if (object != nullptr && objectLikeArgument(h, object, "REALUnlockObject")) h.ledger().release(object);
}

void *PluginNewInstance(const char *className) {
  Host &h = serving(Service::PluginNewInstance);
  if (className == nullptr) return nullptr;
  ClassInfo *cls = h.registry().findClass(className);
  // The order matters to the failure plan: an unknown class returns before the plan is asked. With
  // a skip of 1 and a count of 1, creating a known, an unknown and again a known class gives an
  // object, null and null, and only the last is the planned failure.
  if (cls == nullptr || plannedFailure(h, Failure::NewInstance)) return nullptr;
  return h.ledger().makeObject(cls);
}

void *pluginObjectType(const char *className) {
  Host &h = serving(Service::pluginObjectType);
  return className ? h.registry().findClass(className) : nullptr;
}

int RuntimeObjectIsa(void *object, void *classRef) {
  Host &h = serving(Service::RuntimeObjectIsa);
  ObjectRecord *o = objectArgument(h, object, "RuntimeObjectIsa");
  // A null class reference, such as pluginObjectType gives for an unknown class, is a plain no and
  // not a fault.
  if (o == nullptr || classRef == nullptr) return booleanAnswer(false);
  // Only what "pluginObjectType" handed out is a class reference; anything else is not read.
  const ClassInfo *cls = h.registry().classOfReference(classRef);
  if (cls == nullptr) {
    auto kind = h.ledger().kindOf(classRef);
    h.ledger().fault(std::string("RuntimeObjectIsa: ") + (kind ? kindWithArticle(*kind) : "an address this host never handed out") +
                     " where a class reference belongs");
    return booleanAnswer(false);
  }
  return booleanAnswer(Registry::isA(o->cls, cls));
}

void RuntimeRaiseException(void *exception) {
  Host &h = serving(Service::RuntimeRaiseException);
  if (ObjectRecord *o = objectArgument(h, exception, "RuntimeRaiseException")) h.raise(o);
}

namespace {

// Reads a property of an object, built-in or registered, into a Value.
std::optional<Value> readProperty(Host &h, ObjectRecord *o, const char *name) {
  if (o == nullptr || name == nullptr) return std::nullopt;
  // The sources are tried in a fixed order: folder item, built-in bag, registered property. The
  // first that knows the name wins, so a registered property with the same name as a built-in one
  // is not reached.
  if (auto v = folderItemProperty(h, o, name)) return v;
  auto &bag = h.ledger().builtinProperties(o);
  if (auto it = bag.find(foldCase(name)); it != bag.end()) return it->second;
  if (h.registry().findProperty(o->cls, name) == nullptr) return std::nullopt;
  // `self` holds a reference for the length of the call, so the object stays live even if the
  // getter lets go of other references to it.
  Value self = Value::retain(h.ledger(), HandleKind::Object, o);
  CallResult r = h.getProperty(self, name);
  if (!r.ok()) return std::nullopt;
  return r.result;
}

}  // namespace

int REALGetPropValueInt(void *object, const char *name, int32_t *value) {
  Host &h = serving(Service::REALGetPropValueInt);
  auto v = readProperty(h, objectArgument(h, object, "REALGetPropValueInt"), name);
  if (!v || value == nullptr) return booleanAnswer(false);
  if (v->type() != Value::Type::Integer && v->type() != Value::Type::Boolean && v->type() != Value::Type::Color)
    return booleanAnswer(false);
  *value = int32_t(v->asInteger());
  return booleanAnswer(true);
}

int REALGetPropValueString(void *object, const char *name, void **value) {
  Host &h = serving(Service::REALGetPropValueString);
  auto v = readProperty(h, objectArgument(h, object, "REALGetPropValueString"), name);
  if (!v || value == nullptr) return booleanAnswer(false);
  if (v->type() != Value::Type::String && v->type() != Value::Type::Nil) return booleanAnswer(false);
  *value = v->disown();  // the caller's reference
  return booleanAnswer(true);
}

int REALGetPropValueObject(void *object, const char *name, void **value) {
  Host &h = serving(Service::REALGetPropValueObject);
  auto v = readProperty(h, objectArgument(h, object, "REALGetPropValueObject"), name);
  if (!v || value == nullptr) return booleanAnswer(false);
  if (v->type() != Value::Type::Object && v->type() != Value::Type::Nil) return booleanAnswer(false);
  *value = v->disown();
  return booleanAnswer(true);
}

int REALSetPropValueString(void *object, const char *name, void *value) {
  Host &h = serving(Service::REALSetPropValueString);
  ObjectRecord *o = objectArgument(h, object, "REALSetPropValueString");
  if (o == nullptr || name == nullptr) return booleanAnswer(false);
  if (value != nullptr && !stringArgument(h, value, "REALSetPropValueString")) return booleanAnswer(false);
  Value v = Value::retain(h.ledger(), HandleKind::String, value);
  auto &bag = h.ledger().builtinProperties(o);
  if (auto it = bag.find(foldCase(name)); it != bag.end()) {
    // A built-in entry keeps its kind: only one that holds a string or nil can be overwritten
    // here. An entry of another type answers false, and the call does not go on to a registered
    // property of the same name.
    if (it->second.type() != Value::Type::String && !it->second.isNil()) return booleanAnswer(false);
    it->second = v;
    return booleanAnswer(true);
  }
  const PropertyInfo *p = h.registry().findProperty(o->cls, name);
  if (p == nullptr || p->type != BaseType::String) return booleanAnswer(false);
  Value self = Value::retain(h.ledger(), HandleKind::Object, o);
  return booleanAnswer(h.setProperty(self, name, v).ok());
}

// --- Arrays.

int32_t RuntimeUBound(void *array) {
  Host &h = serving(Service::RuntimeUBound);
  ArrayRecord *a = arrayArgument(h, array, "RuntimeUBound");
  // Three elements give 2 and an empty array gives -1, which is also the answer for a bad handle;
  // only the fault tells those two apart.
  return a ? a->count - 1 : -1;
}

void *RuntimeArrayCreateSingleDimBoundedArray(int32_t type, int32_t upperBound) {
  Host &h = serving(Service::RuntimeArrayCreateSingleDimBoundedArray);
  // An upper bound of INT32_MAX would be an element count the host's 32-bit sizes cannot hold.
  if (type < int32_t(ArrayElement::Integer) || type > int32_t(ArrayElement::Boolean) || upperBound < -1 ||
      upperBound == INT32_MAX)
    return nullptr;
  // The count is one more than the bound: 4 makes five elements and -1 makes an empty array. The
  // checks above keep the sum from overflowing and the cast within the range from Integer to
  // Boolean.
  return h.ledger().makeArray(ArrayElement(type), upperBound + 1);
}

namespace {

// The plug-in reaches this through the address that RuntimeArrayDirectGetInsertProc returns, not
// through the service table. The OnHostThread wrapper is therefore not in front of it, and it
// makes the Host::forService check itself; the same holds for getHandle(), LenB() and VarType().
void insertHandle(void *array, int32_t index, void *value) {
  Host *active = Host::forService("array insert");
  if (active == nullptr) return;
  Host &h = *active;
  ArrayRecord *a = arrayArgument(h, array, "array insert");
  if (a == nullptr) return;
  HandleKind kind = a->elementType == ArrayElement::String ? HandleKind::String : HandleKind::Object;
  if (value != nullptr && !h.ledger().isLive(value, kind)) {
    h.ledger().fault("array insert: element is not a live handle of the array's kind");
    return;
  }
  // `index` may equal the count, which appends: with 4 elements, 0 to 4 are accepted and 5 is a
  // fault.
  if (index < 0 || index > a->count) {
    h.ledger().fault("array insert: index out of range");
    return;
  }
  // Tested before growing, since adding one to a count of INT32_MAX would overflow a signed
  // integer.
  if (a->count == INT32_MAX) {
    h.ledger().fault("array insert: the array holds as many elements as the host's 32-bit sizes allow");
    return;
  }
  // Growth is asked for only when the array is full. `slots` must be read after this, because
  // growing may move the elements and leave an earlier pointer dangling.
  if (a->count == a->capacity && !h.ledger().growArray(a)) return;
  auto **slots = static_cast<void **>(a->elements);
  // Opens a gap at `index`. With 4 elements and index 1, the three pointers in slots 1 to 3 move
  // to slots 2 to 4; at index 4 nothing moves. The two ranges can overlap, which memmove allows
  // and memcpy does not.
  memmove(slots + index + 1, slots + index, size_t(a->count - index) * sizeof(void *));
  slots[index] = value;
  ++a->count;
  if (value) h.ledger().retain(value);
}

void *getHandle(void *array, int32_t index) {
  Host *active = Host::forService("array get");
  if (active == nullptr) return nullptr;
  Host &h = *active;
  ArrayRecord *a = arrayArgument(h, array, "array get");
  if (a == nullptr) return nullptr;
  if (index < 0 || index >= a->count) {
    h.ledger().fault("array get: index out of range");
    return nullptr;
  }
  void *element = static_cast<void **>(a->elements)[index];
  // The caller receives a reference of its own besides the array's and must release it, or the
  // element stays live.
  if (element) h.ledger().retain(element);
  return element;
}

// insertHandle() and getHandle() treat the slots as pointers, so the two services below give out
// their addresses only when asked with an array of strings or objects; for other arrays they
// answer null.
bool holdsHandles(const ArrayRecord *a) {
  return a->elementType == ArrayElement::String || a->elementType == ArrayElement::Object;
}

}  // namespace

void *RuntimeArrayDirectGetInsertProc(void *array) {
  Host &h = serving(Service::RuntimeArrayDirectGetInsertProc);
  ArrayRecord *a = arrayArgument(h, array, "RuntimeArrayDirectGetInsertProc");
  return a && holdsHandles(a) ? reinterpret_cast<void *>(&insertHandle) : nullptr;
}

void *RuntimeArrayDirectGetGetProc(void *array) {
  Host &h = serving(Service::RuntimeArrayDirectGetGetProc);
  ArrayRecord *a = arrayArgument(h, array, "RuntimeArrayDirectGetGetProc");
  return a && holdsHandles(a) ? reinterpret_cast<void *>(&getHandle) : nullptr;
}

void *REALLoadGlobalMethod(const char *module, const char *declaration) {
  serving(Service::REALLoadGlobalMethod);
  (void)module;
  return declaration ? hostGlobalMethod(declaration) : nullptr;
}

// --- Memory blocks.

void *newMemoryBlock(int32_t size) {
  Host &h = serving(Service::newMemoryBlock);
  if (size < 0 || plannedFailure(h, Failure::MemoryBlock)) return nullptr;
  return h.ledger().makeMemoryBlock(size);
}

void *memoryBlockGetPtr(void *memoryBlock) {
  Host &h = serving(Service::memoryBlockGetPtr);
  MemoryBlockRecord *b = blockArgument(h, memoryBlock, "memoryBlockGetPtr");
  if (b == nullptr) return nullptr;
  // The plug-in may write the data from now on: its guard band is checked when the call returns.
  h.ledger().touch(b);
  return b->data;
}

int32_t memoryBlockGetSize(void *memoryBlock) {
  Host &h = serving(Service::memoryBlockGetSize);
  MemoryBlockRecord *b = blockArgument(h, memoryBlock, "memoryBlockGetSize");
  return b ? b->size : 0;
}

// --- Yielding: the host runs what has been queued for it, if anything.
void REALYieldToRB() { runYieldWork(serving(Service::REALYieldToRB)); }

}  // namespace svc

// --- The host's own global methods.
namespace {

int32_t LenB(void *string) {
  Host *active = Host::forService("LenB");
  if (active == nullptr) return 0;
  Host &h = *active;
  StringRecord *s = stringArgument(h, string, "LenB");
  // The length counts bytes, not characters: "é" in UTF-8 gives 2.
  return s ? int32_t(s->length) : 0;
}

// VarType codes are the table of types' (0 for nil); arrays add 0x1000 to their element's code.
int32_t VarType(void *variant) {
  Host *active = Host::forService("VarType");
  if (active == nullptr) return 0;
  Host &h = *active;
  if (variant == nullptr) return 0;
  auto kind = h.ledger().kindOf(variant);
  if (!kind) {
    h.ledger().fault("VarType: not a live handle");
    return 0;
  }
  switch (*kind) {
    case HandleKind::String: return typeFacts(BaseType::String).varType;
    case HandleKind::MemoryBlock: return typeFacts(BaseType::MemoryBlock).varType;
    case HandleKind::Object: {
      auto *o = static_cast<ObjectRecord *>(variant);
      // An object of the registry's variant class stands for the value it wraps, so its answer
      // comes from its "type" entry and not from the object code. An object of another class
      // answers the object code, and a variant without the entry answers 0.
      if (h.classOf(o) != h.registry().variantClass()) return typeFacts(BaseType::Object).varType;
      auto &bag = h.ledger().builtinProperties(o);
      auto it = bag.find("type");
      return it == bag.end() ? 0 : int32_t(it->second.asInteger());
    }
    case HandleKind::Array: {
      const ArrayRecord *a = arrayArgument(h, variant, "VarType");
      return a ? 0x1000 | typeFacts(elementBaseType(a->elementType)).varType : 0;
    }
  }
  return 0;
}

struct HostMethod {
  const char *declaration;
  void *function;
  std::string (*signature)();
};
const HostMethod kHostMethods[] = {
    {"LenB( s as string ) as integer", reinterpret_cast<void *>(&LenB), &machineSignature<decltype(&LenB)>},
    {"VarType(value As Variant) As Int32", reinterpret_cast<void *>(&VarType), &machineSignature<decltype(&VarType)>},
};

const HostMethod *findHostMethod(const char *declaration) {
  auto wanted = parseDeclaration(declaration);
  if (!wanted.declaration) return nullptr;
  for (const HostMethod &m : kHostMethods) {
    auto known = parseDeclaration(m.declaration);
    // The name is matched without regard to case, and the two parsed declarations must also
    // describe alike, so the right name with a differing description is not served.
    if (equalsIgnoreCase(known.declaration->name, wanted.declaration->name) &&
        describe(*known.declaration) == describe(*wanted.declaration))
      return &m;
  }
  return nullptr;
}

// A service as the plug-in reaches it: a call from another thread than the one the host calls the
// plug-in on is a fault, answered with the service's failure result (nothing, nil, 0 or false)
// before anything else of the host is touched.
constexpr const char *kServiceNames[] = {
#define HOST_SERVICE(name) #name,
#include "host/services/service_list.def"
#undef HOST_SERVICE
};

template <auto Function, Service S>
struct OnHostThread;
template <typename R, typename... A, R (*Function)(A...), Service S>
struct OnHostThread<Function, S> {
  static R call(A... args) {
    // R() is null for a pointer, 0 for a number and nothing for void. The yes-or-no services thus
    // answer plain 0 here and not booleanAnswer(false); the low byte is the same.
    if (Host::forService(kServiceNames[int(S)]) == nullptr) return R();
    // A C++ exception inside a service (memory that ran out while the host worked) is the
    // host's failure, answered with the service's failure result: it never unwinds into the
    // plug-in, nor past it into the host's own frames as if the plug-in had raised it.
    try {
      return Function(args...);
    } catch (...) {
      serviceFailed(kServiceNames[int(S)]);
      return R();
    }
  }
};

// Built from the same list as the Service enum, so a service's row number is its enum value, which
// registration() uses to find its name. The address handed out is the wrapper's, while the
// signature is taken from the service itself.
const ServiceEntry kServices[] = {
#define HOST_SERVICE(name) \
  {#name, reinterpret_cast<void *>(&OnHostThread<&svc::name, Service::name>::call), &machineSignature<decltype(&svc::name)>},
#include "host/services/service_list.def"
#undef HOST_SERVICE
};
static_assert(std::size(kServices) == size_t(Service::Count));

}  // namespace

void *hostGlobalMethod(const char *declaration) {
  const HostMethod *m = findHostMethod(declaration);
  return m ? m->function : nullptr;
}

std::string hostGlobalMethodSignature(const char *declaration) {
  const HostMethod *m = findHostMethod(declaration);
  return m ? m->signature() : "";
}

const ServiceEntry *serviceTable() { return kServices; }

// Yes is 0x5A5A5A01 and no is 0x5A5A5A00. Both are non-zero, so a plug-in that tests the whole int
// takes a no for a yes.
int booleanAnswer(bool yes) { return int(0x5A5A5A00u | (yes ? 1u : 0u)); }

int serviceIndex(const char *name) {
  // Names must match in case too, unlike those of the global methods. The position found equals
  // the Service value, which is how HostControls indexes the per-service call counts.
  for (size_t i = 0; i < std::size(kServices); ++i)
    if (strcmp(kServices[i].name, name) == 0) return int(i);
  return -1;
}

}  // namespace zkthost
