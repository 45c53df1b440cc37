// A plug-in that does, on request, what a plug-in must not: each global method and class below
// makes one mistake that the host is to catch. It registers the way a real plug-in does, from
// constant records, and reaches the host only through the resolver it was given.
#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/rb_records.h"

namespace {

void *(*gResolve)(const char *) = nullptr;

template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(gResolve(name));
}

void lockObject(void *o) { service<void (*)(void *)>("REALLockObject")(o); }
void unlockObject(void *o) { service<void (*)(void *)>("REALUnlockObject")(o); }

// --- Services reached the wrong way.

// A cache filled once for the life of the process, as a plug-in's caches are: after a second host
// has taken over, a call through it reaches a service this host never handed out.
void *(*gCachedBuild)(const void *, int32_t) = nullptr;
void *BuildCached() {
  if (gCachedBuild == nullptr) gCachedBuild = service<void *(*)(const void *, int32_t)>("REALBuildString");
  return gCachedBuild("x", 1);
}

void LockStringAsObject(void *s) {
  lockObject(s);
  unlockObject(s);
}
void UnlockObjectAsString(void *o) { service<void (*)(void *)>("REALUnlockString")(o); }
uint32_t EncodingOfObject(void *o) { return service<uint32_t (*)(void *)>("REALGetStringEncoding")(o); }
int32_t BlockSizeOfString(void *s) { return service<int32_t (*)(void *)>("memoryBlockGetSize")(s); }

// A reference taken and never given back.
void LeakString(void *s) { service<void (*)(void *)>("REALLockString")(s); }

// --- Results of another kind than declared.

void *StringAsMemoryBlock(void *s) {
  service<void (*)(void *)>("REALLockString")(s);
  return s;
}
void *ObjectAsString() { return service<void *(*)(const char *)>("PluginNewInstance")("Object"); }
void *ExceptionAsFirst() { return service<void *(*)(const char *)>("PluginNewInstance")("RuntimeException"); }

// --- Boolean answers read as whole words rather than by their low byte.

int isException(void *o) {
  void *cls = service<void *(*)(const char *)>("pluginObjectType")("RuntimeException");
  return service<int (*)(void *, void *)>("RuntimeObjectIsa")(o, cls);
}
bool IsExceptionByWholeWord(void *o) { return isException(o) != 0; }
bool IsExceptionByLowByte(void *o) { return (isException(o) & 0xFF) != 0; }

// --- Destructors that take and give up references to their own object.

int32_t gDestructorCalls = 0;
int32_t DestructorCalls() { return gDestructorCalls; }
void LockAndUnlockSelf(void *self) {
  ++gDestructorCalls;
  lockObject(self);
  unlockObject(self);
}
void UnlockSelf(void *self) {
  ++gDestructorCalls;
  unlockObject(self);
}
void KeepSelf(void *self) {
  ++gDestructorCalls;
  lockObject(self);
}

// Stores a new string in a by-reference variable without giving up the one it held.
void AppendKeepingOld(void **s, void *suffix) {
  (void)suffix;
  *s = service<void *(*)(const void *, int32_t)>("REALBuildString")("new", 3);
}

// --- And some that behave, for the host's reading of arguments, by-reference variables and
// exceptions.

// Replaces the string in `s` by `s` followed by `suffix`, giving up the old one first; the new
// length in bytes.
int32_t Append(void **s, void *suffix) {
  auto getData = service<int (*)(void *, uint32_t, void *)>("PluginGetStringData");
  auto dispose = service<void (*)(void *)>("PluginDisposeStringData");
  struct Data {
    const char *bytes;
    uint32_t length, encoding;
  } a{}, b{};
  std::string joined;
  if (*s != nullptr && (getData(*s, 0x0000FFFF, &a) & 0xFF)) {
    joined.append(a.bytes, a.length);
    dispose(&a);
  }
  if (suffix != nullptr && (getData(suffix, 0x0000FFFF, &b) & 0xFF)) {
    joined.append(b.bytes, b.length);
    dispose(&b);
  }
  if (*s != nullptr) service<void (*)(void *)>("REALUnlockString")(*s);
  *s = service<void *(*)(const void *, int32_t)>("REALBuildString")(joined.data(), int32_t(joined.size()));
  service<void (*)(void *, uint32_t)>("REALSetStringEncoding")(*s, 0x08000100);
  return int32_t(joined.size());
}

double Half(double x) { return x / 2; }
int64_t EchoInt64(int64_t v) { return v; }
float HalfSingle(float x) { return x / 2; }
void Raise(void *message) {
  void *e = service<void *(*)(const char *)>("PluginNewInstance")("RuntimeException");
  service<int (*)(void *, const char *, void *)>("REALSetPropValueString")(e, "Message", message);
  service<void (*)(void *)>("RuntimeRaiseException")(e);
  unlockObject(e);
}

// --- Records: the host is told one thing and later finds another.

char gMutableDeclaration[] = "MutableZKT(a as integer) as integer";
int32_t Mutable(int32_t a) { return a; }

REALclassDefinition gFirstClass{};
REALclassDefinition gSecondClass{};

void ChangeClassWord() { gFirstClass.reserved3 = 99; }
void ChangeDeclarationText() { gMutableDeclaration[11] = 'b'; }

// Writes at the instance offset of another class than the object's own.
void PokeAtFirstOffset(void *self) {
  *reinterpret_cast<int32_t *>(static_cast<char *>(self) + gFirstClass.dataOffset) = 1;
}

REALclassDefinition classRecord(const char *name, REALproc destructor) {
  REALclassDefinition c{};
  c.version = kREALrecordVersion;
  c.name = name;
  c.dataSize = 16;
  c.destructor = destructor;
  c.flags = kREALstandardFlags;
  return c;
}

REALclassDefinition gSelfLockingClass = classRecord("SelfLockingZKT", REALfn(&LockAndUnlockSelf));
REALclassDefinition gSelfReleasingClass = classRecord("SelfReleasingZKT", REALfn(&UnlockSelf));
REALclassDefinition gSelfKeepingClass = classRecord("SelfKeepingZKT", REALfn(&KeepSelf));

// Distinct values in the words whose meaning is the host's, so that a test can see each one kept.
const REALpropertyDefinition kFirstProperties[] = {
    {1, "Value", "Integer", 6, kREALdirectAccess, kREALdirectAccess, 0, {8, 9, 10}},
};
const REALmethodDefinition kSecondMethods[] = {
    {REALfn(&PokeAtFirstOffset), 0, "PokeAtFirstOffset", kREALstandardFlags},
};
const REALmethodDefinition kExtensionMethods[] = {
    {REALfn(&DestructorCalls), 0, "ExtensionZKT as integer", 7},
};
REALclassDefinition gExtension{};

REALmethodDefinition gGlobalMethods[] = {
    {REALfn(&BuildCached), 0, "BuildCachedZKT as string", kREALstandardFlags},
    {REALfn(&LeakString), 0, "LeakStringZKT(s as string)", kREALstandardFlags},
    {REALfn(&LockStringAsObject), 0, "LockStringAsObjectZKT(s as string)", kREALstandardFlags},
    {REALfn(&UnlockObjectAsString), 0, "UnlockObjectAsStringZKT(o as object)", kREALstandardFlags},
    {REALfn(&EncodingOfObject), 0, "EncodingOfObjectZKT(o as object) as UInt32", kREALstandardFlags},
    {REALfn(&BlockSizeOfString), 0, "BlockSizeOfStringZKT(s as string) as integer", kREALstandardFlags},
    {REALfn(&StringAsMemoryBlock), 0, "StringAsMemoryBlockZKT(s as string) as memoryblock", kREALstandardFlags},
    {REALfn(&ObjectAsString), 0, "ObjectAsStringZKT as string", kREALstandardFlags},
    {REALfn(&ExceptionAsFirst), 0, "ExceptionAsFirstZKT as FirstZKT", kREALstandardFlags},
    {REALfn(&IsExceptionByWholeWord), 0, "IsExceptionByWholeWordZKT(o as object) as boolean", kREALstandardFlags},
    {REALfn(&IsExceptionByLowByte), 0, "IsExceptionByLowByteZKT(o as object) as boolean", kREALstandardFlags},
    {REALfn(&DestructorCalls), 0, "DestructorCallsZKT as integer", kREALstandardFlags},
    {REALfn(&ChangeClassWord), 0, "ChangeClassWordZKT", kREALstandardFlags},
    {REALfn(&ChangeDeclarationText), 0, "ChangeDeclarationTextZKT", kREALstandardFlags},
    {REALfn(&AppendKeepingOld), 0, "AppendKeepingOldZKT(byref s as string, suffix as string)", kREALstandardFlags},
    {REALfn(&Append), 0, "AppendZKT(byref s as string, suffix as string) as integer", kREALstandardFlags},
    {REALfn(&Half), 0, "HalfZKT(x as double) as double", kREALstandardFlags},
    {REALfn(&EchoInt64), 0, "EchoInt64ZKT(v as Int64) as Int64", kREALstandardFlags},
    {REALfn(&HalfSingle), 0, "HalfSingleZKT(x as single) as single", kREALstandardFlags},
    {REALfn(&Raise), 0, "RaiseZKT(message as string)", kREALstandardFlags},
    {REALfn(&Mutable), 2, gMutableDeclaration, 5},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(void *(*resolve)(const char *)) {
  gResolve = resolve;
  auto registerClass = service<void (*)(REALclassDefinition *)>("PluginRegisterClass");
  auto registerExtension = service<void (*)(REALclassDefinition *)>("PluginRegisterClassExtension");
  auto registerMethod = service<void (*)(const REALmethodDefinition *)>("PluginRegisterMethod");
  registerClass(&gSelfLockingClass);
  registerClass(&gSelfReleasingClass);
  registerClass(&gSelfKeepingClass);

  gFirstClass = classRecord("FirstZKT", nullptr);
  gFirstClass.reserved3 = 3;
  for (int i = 0; i < 9; ++i) gFirstClass.reserved12[i] = 12 + i;
  gFirstClass.flags = 21;
  gFirstClass.reserved22[0] = 22;
  gFirstClass.reserved22[1] = 23;
  gFirstClass.properties = kFirstProperties;
  gFirstClass.propertyCount = 1;
  registerClass(&gFirstClass);

  gSecondClass = classRecord("SecondZKT", nullptr);
  gSecondClass.methods = kSecondMethods;
  gSecondClass.methodCount = 1;
  registerClass(&gSecondClass);

  gExtension.version = kREALrecordVersion;
  gExtension.name = "folderitem";
  gExtension.reserved3 = 3;
  gExtension.methods = kExtensionMethods;
  gExtension.methodCount = 1;
  gExtension.flags = 4;
  gExtension.reserved22[1] = 23;
  registerExtension(&gExtension);

  for (const REALmethodDefinition &m : gGlobalMethods) registerMethod(&m);
}
