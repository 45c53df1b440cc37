// A plug-in whose results are of the declared kind but hold the wrong contents, beside methods
// that hand every scalar type straight back, so that a test can see exactly what the host passed.
// It reaches the host only through the resolver; where it writes into a host record it does so
// as a hostile plug-in would, through the record's words.
#include <cstdint>

#include "plugin/rb_records.h"

namespace {

void *(*gResolve)(const char *) = nullptr;

template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(gResolve(name));
}

// REALArrayType numbers.
constexpr int32_t kIntegerArray = 1;
constexpr int32_t kStringArray = 3;

void *createArray(int32_t type, int32_t upperBound) {
  return service<void *(*)(int32_t, int32_t)>("RuntimeArrayCreateSingleDimBoundedArray")(type, upperBound);
}
// The array record's third word is the address of its element table.
void **elementTable(void *array) { return static_cast<void ***>(array)[2]; }
void *buildString(const char *text, int32_t length) {
  return service<void *(*)(const void *, int32_t)>("REALBuildString")(text, length);
}

// --- Arrays declared as string().

void *StringArray() {
  void *array = createArray(kStringArray, 1);
  elementTable(array)[0] = buildString("one", 3);
  elementTable(array)[1] = buildString("two", 3);
  return array;
}

// A string array whose element is an object, stored into the element table directly.
void *StringArrayHoldingObject() {
  void *array = createArray(kStringArray, 0);
  elementTable(array)[0] = service<void *(*)(const char *)>("PluginNewInstance")("Object");
  return array;
}

void *IntegerArray() {
  void *array = createArray(kIntegerArray, 1);
  static_cast<int32_t *>(static_cast<void *>(elementTable(array)))[0] = 7;
  return array;
}

// The number of elements of a string array; 0 for nil.
int32_t CountStrings(void *array) {
  return array == nullptr ? 0 : service<int32_t (*)(void *)>("RuntimeUBound")(array) + 1;
}

// --- A memory block whose size word is overwritten with a negative size.

void *NegativeSizeBlock() {
  void *block = service<void *(*)(int32_t)>("newMemoryBlock")(4);
  *reinterpret_cast<int32_t *>(static_cast<void **>(block) + 2) = -1;
  return block;
}

// --- Every scalar type, handed back as it came.

int32_t EchoInteger(int32_t v) { return v; }
uint32_t EchoUInt32(uint32_t v) { return v; }
int64_t EchoInt64(int64_t v) { return v; }
uint32_t EchoColor(uint32_t v) { return v; }
void *EchoPtr(void *v) { return v; }
float EchoSingle(float v) { return v; }
double EchoDouble(double v) { return v; }
bool EchoBoolean(bool v) { return v; }

// A class with an Integer property read and written by the host directly in its instance data.
const REALpropertyDefinition kHolderProperties[] = {
    {0, "Value", "Integer", 0, kREALdirectAccess, kREALdirectAccess, 0, {}},
};
REALclassDefinition gHolderClass{};

const REALmethodDefinition kGlobalMethods[] = {
    {REALfn(&StringArray), 0, "StringArrayZKT as string()", kREALstandardFlags},
    {REALfn(&StringArrayHoldingObject), 0, "StringArrayHoldingObjectZKT as string()", kREALstandardFlags},
    {REALfn(&IntegerArray), 0, "IntegerArrayAsStringsZKT as string()", kREALstandardFlags},
    {REALfn(&IntegerArray), 0, "IntegerArrayZKT as integer()", kREALstandardFlags},
    {REALfn(&CountStrings), 0, "CountStringsZKT(s() as string) as integer", kREALstandardFlags},
    {REALfn(&NegativeSizeBlock), 0, "NegativeSizeBlockZKT as memoryblock", kREALstandardFlags},
    {REALfn(&EchoInteger), 0, "EchoIntegerZKT(v as Integer) as Integer", kREALstandardFlags},
    {REALfn(&EchoUInt32), 0, "EchoUInt32ZKT(v as UInt32) as UInt32", kREALstandardFlags},
    {REALfn(&EchoInt64), 0, "EchoInt64ZKT(v as Int64) as Int64", kREALstandardFlags},
    {REALfn(&EchoColor), 0, "EchoColorZKT(v as Color) as Color", kREALstandardFlags},
    {REALfn(&EchoPtr), 0, "EchoPtrZKT(v as Ptr) as Ptr", kREALstandardFlags},
    {REALfn(&EchoSingle), 0, "EchoSingleZKT(v as Single) as Single", kREALstandardFlags},
    {REALfn(&EchoDouble), 0, "EchoDoubleZKT(v as Double) as Double", kREALstandardFlags},
    {REALfn(&EchoBoolean), 0, "EchoBooleanZKT(v as Boolean) as Boolean", kREALstandardFlags},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(void *(*resolve)(const char *)) {
  gResolve = resolve;
  gHolderClass.version = kREALrecordVersion;
  gHolderClass.name = "HolderZKT";
  gHolderClass.dataSize = 16;
  gHolderClass.flags = kREALstandardFlags;
  gHolderClass.properties = kHolderProperties;
  gHolderClass.propertyCount = 1;
  service<void (*)(REALclassDefinition *)>("PluginRegisterClass")(&gHolderClass);
  auto registerMethod = service<void (*)(const REALmethodDefinition *)>("PluginRegisterMethod");
  for (const REALmethodDefinition &m : kGlobalMethods) registerMethod(&m);
}
