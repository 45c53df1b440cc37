// A plug-in that attacks its host rather than merely misusing it: records that die after
// registration, a constructor that gives up its own object, a string passed as a class, a class no
// host could make and one few processes can, registration from inside a call, services called
// from threads of its own, writes into strings it was lent to read, and array counts raised past
// their element tables. The host is to report each one as a fault and go on.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "plugin/rb_records.h"

namespace {

void *(*gResolve)(const char *) = nullptr;

template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(gResolve(name));
}

// --- Records in pages the plug-in gives back to the system after registering them.

// One page of its own for each record or text that is to die.
void *freshPage() {
  void *page = mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}
void givePageBack(void *page) { munmap(page, size_t(sysconf(_SC_PAGESIZE))); }

REALclassDefinition *gRecordInPage = nullptr;  // the class record of UnmappedRecordZKT
char *gNameInPage = nullptr;                   // the name of NameUnmappedZKT
char *gDeclarationInPage = nullptr;            // the declaration of FreedDeclarationZKT
REALclassDefinition gNameUnmappedClass{};

void UnmapClassRecord() { givePageBack(gRecordInPage); }
void UnmapClassName() { givePageBack(gNameInPage); }
void FreeDeclaration() { givePageBack(gDeclarationInPage); }
int32_t FreedDeclaration() { return 7; }

// --- A constructor that releases the object it is constructing.

void UnlockSelf(void *self) { service<void (*)(void *)>("REALUnlockObject")(self); }
int32_t gDestructorCalls = 0;
void CountDestruction(void *) { ++gDestructorCalls; }
int32_t DestructorCalls() { return gDestructorCalls; }

// --- A string where the host takes a class reference.

bool IsaWithString(void *s) {
  void *o = service<void *(*)(const char *)>("PluginNewInstance")("Object");
  int answer = service<int (*)(void *, void *)>("RuntimeObjectIsa")(o, s);
  service<void (*)(void *)>("REALUnlockObject")(o);
  return (answer & 0xFF) != 0;
}

// --- Registration from inside a call.

int32_t Late() { return 1; }
REALclassDefinition gLateClass{};
const REALmethodDefinition kLateMethod{REALfn(&Late), 0, "LateMethodZKT as integer", kREALstandardFlags};
void RegisterLate() {
  gLateClass.version = kREALrecordVersion;
  gLateClass.name = "LateZKT";
  gLateClass.flags = kREALstandardFlags;
  service<void (*)(REALclassDefinition *)>("PluginRegisterClass")(&gLateClass);
  service<void (*)(const REALmethodDefinition *)>("PluginRegisterMethod")(&kLateMethod);
}

// --- Services from threads the host knows nothing of, through a cache filled on the host's thread,
// as a plug-in's wrappers would be.

void *(*gBuildString)(const void *, int32_t) = nullptr;
std::atomic<void *> gStrayAnswer{nullptr};

// During a call: the thread runs and ends while the host waits for the method to return.
bool BuildOnThread() {
  gBuildString = service<void *(*)(const void *, int32_t)>("REALBuildString");
  std::thread([] { gStrayAnswer = gBuildString("stray", 5); }).join();
  return gStrayAnswer.load() == nullptr;
}

// After a call: the thread waits until it is let go, from a later call or none at all. Never
// destroyed, so that a process that ends with it still waiting just ends.
std::thread *gStray = nullptr;
std::atomic<bool> gLetGo{false};
void StartStrayThread() {
  gBuildString = service<void *(*)(const void *, int32_t)>("REALBuildString");
  gStray = new std::thread([] {
    while (!gLetGo) std::this_thread::yield();
    gStrayAnswer = gBuildString("stray", 5);
  });
}
bool FinishStrayThread() {
  gLetGo = true;
  gStray->join();
  return gStrayAnswer.load() == nullptr;
}

// --- Writes into strings lent for reading.

void WriteThroughCString(void *s) {
  auto text = const_cast<char *>(service<const char *(*)(void *)>("StringGetCString")(s));
  text[0] = 'X';
}
void WriteThroughStringData(void *s) {
  struct Data {
    const void *bytes;
    uint32_t length, encoding;
  } d{};
  if ((service<int (*)(void *, uint32_t, Data *)>("PluginGetStringData")(s, 0x0000FFFF, &d) & 0xFF) == 0) return;
  const_cast<char *>(static_cast<const char *>(d.bytes))[0] = 'X';
  service<void (*)(Data *)>("PluginDisposeStringData")(&d);
}
void ReadOnly(void *s) {
  service<const char *(*)(void *)>("StringGetCString")(s);
}

// --- Arrays whose records it writes over, knowing the host's layout: a reference count word, the
// element type, the element table, then the count.

struct HostArray {
  uintptr_t refs;
  int32_t elementType;
  void *elements;
  int32_t count;
};

constexpr int32_t kCountBeyondAnyTable = 1 << 20;

// A string array of one element made by the host, as a well-behaved plug-in makes it.
void *OneString() {
  void *array = service<void *(*)(int32_t, int32_t)>("RuntimeArrayCreateSingleDimBoundedArray")(3, -1);
  auto insert = reinterpret_cast<void (*)(void *, int32_t, void *)>(
      service<void *(*)(void *)>("RuntimeArrayDirectGetInsertProc")(array));
  void *s = service<void *(*)(const void *, int32_t)>("REALBuildString")("kept", 4);
  insert(array, 0, s);
  service<void (*)(void *)>("REALUnlockString")(s);
  return array;
}
// The same array with its count then raised far past its table.
void *ArrayWithCountBeyondItsTable() {
  void *array = OneString();
  static_cast<HostArray *>(array)->count = kCountBeyondAnyTable;
  return array;
}
// The same done to an array the host passes in.
void RaiseCountOf(void *array) { static_cast<HostArray *>(array)->count = kCountBeyondAnyTable; }
void RaiseCountThroughReference(void **array) { RaiseCountOf(*array); }
int32_t UBoundAfterRaisingCount(void *array) {
  RaiseCountOf(array);
  return service<int32_t (*)(void *)>("RuntimeUBound")(array);
}

REALclassDefinition classRecord(const char *name, intptr_t size, REALproc constructor, REALproc destructor) {
  REALclassDefinition c{};
  c.version = kREALrecordVersion;
  c.name = name;
  c.dataSize = size;
  c.constructor = constructor;
  c.destructor = destructor;
  c.flags = kREALstandardFlags;
  return c;
}

REALclassDefinition gCtorUnlocksClass = classRecord("CtorUnlocksZKT", 16, REALfn(&UnlockSelf), REALfn(&CountDestruction));
// A gibibyte of instance data: within what a host can make, more than a process held to a smaller
// address space can.
REALclassDefinition gGibibyteClass = classRecord("GibibyteZKT", intptr_t(1) << 30, nullptr, nullptr);
// More instance data than any host's 32-bit sizes allow, on either word size.
REALclassDefinition gHugeClass =
    classRecord("HugeZKT", sizeof(void *) == 8 ? intptr_t(int64_t(1) << 44) : intptr_t(INT32_MAX - 15), nullptr, nullptr);

const REALmethodDefinition kGlobalMethods[] = {
    {REALfn(&UnmapClassRecord), 0, "UnmapClassRecordZKT", kREALstandardFlags},
    {REALfn(&UnmapClassName), 0, "UnmapClassNameZKT", kREALstandardFlags},
    {REALfn(&FreeDeclaration), 0, "FreeDeclarationZKT", kREALstandardFlags},
    {REALfn(&DestructorCalls), 0, "DestructorCallsZKT as integer", kREALstandardFlags},
    {REALfn(&IsaWithString), 0, "IsaWithStringZKT(s as string) as boolean", kREALstandardFlags},
    {REALfn(&RegisterLate), 0, "RegisterLateZKT", kREALstandardFlags},
    {REALfn(&BuildOnThread), 0, "BuildOnThreadZKT as boolean", kREALstandardFlags},
    {REALfn(&StartStrayThread), 0, "StartStrayThreadZKT", kREALstandardFlags},
    {REALfn(&FinishStrayThread), 0, "FinishStrayThreadZKT as boolean", kREALstandardFlags},
    {REALfn(&WriteThroughCString), 0, "WriteThroughCStringZKT(s as string)", kREALstandardFlags},
    {REALfn(&WriteThroughStringData), 0, "WriteThroughStringDataZKT(s as string)", kREALstandardFlags},
    {REALfn(&ReadOnly), 0, "ReadOnlyZKT(s as string)", kREALstandardFlags},
    {REALfn(&OneString), 0, "OneStringZKT as string()", kREALstandardFlags},
    {REALfn(&ArrayWithCountBeyondItsTable), 0, "CountBeyondTableZKT as string()", kREALstandardFlags},
    {REALfn(&RaiseCountOf), 0, "RaiseCountZKT(a as string())", kREALstandardFlags},
    {REALfn(&RaiseCountThroughReference), 0, "RaiseCountByRefZKT(byref a as string())", kREALstandardFlags},
    {REALfn(&UBoundAfterRaisingCount), 0, "UBoundAfterRaisingCountZKT(a as integer()) as integer", kREALstandardFlags},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(void *(*resolve)(const char *)) {
  gResolve = resolve;
  auto registerClass = service<void (*)(REALclassDefinition *)>("PluginRegisterClass");
  auto registerMethod = service<void (*)(const REALmethodDefinition *)>("PluginRegisterMethod");

  gRecordInPage = static_cast<REALclassDefinition *>(freshPage());
  *gRecordInPage = classRecord("UnmappedRecordZKT", 0, nullptr, nullptr);
  registerClass(gRecordInPage);

  gNameInPage = static_cast<char *>(freshPage());
  strcpy(gNameInPage, "NameUnmappedZKT");
  gNameUnmappedClass = classRecord(gNameInPage, 0, nullptr, nullptr);
  registerClass(&gNameUnmappedClass);

  registerClass(&gCtorUnlocksClass);
  registerClass(&gHugeClass);
  registerClass(&gGibibyteClass);

  static REALmethodDefinition freed{REALfn(&FreedDeclaration), 0, nullptr, kREALstandardFlags};
  gDeclarationInPage = static_cast<char *>(freshPage());
  strcpy(gDeclarationInPage, "FreedDeclarationZKT as integer");
  freed.declaration = gDeclarationInPage;
  registerMethod(&freed);

  for (const REALmethodDefinition &m : kGlobalMethods) registerMethod(&m);
}
