// A plug-in whose results stretch what zkthost prints: a list that claims the largest Count an
// Integer holds, a list of such lists, and a method that hands back the variant it was given. It registers from
// constant records and reaches the host only through the resolver it was given.
#include <cstdint>

#include "plugin/rb_records.h"

namespace {

void *(*gResolve)(const char *) = nullptr;

int32_t EndlessCount(void *, intptr_t) { return INT32_MAX; }
int32_t Item(void *, int32_t index) { return index; }

// Each item a new endless list, whose one reference passes to the host.
void *NestedItem(void *, int32_t) {
  return reinterpret_cast<void *(*)(const char *)>(gResolve("PluginNewInstance"))("EndlessListZKT");
}

void *EchoVariant(void *v) {
  if (v) reinterpret_cast<void (*)(void *)>(gResolve("REALLockObject"))(v);
  return v;
}

const REALpropertyDefinition kEndlessProperties[] = {
    {0, "Count", "Integer", kREALpropertyFlags, REALfn(&EndlessCount), nullptr, 0, {}},
};
const REALmethodDefinition kEndlessMethods[] = {
    {REALfn(&Item), 0, "Item(index as integer) as integer", kREALstandardFlags},
};
REALclassDefinition gEndlessClass{
    .version = kREALrecordVersion,
    .name = "EndlessListZKT",
    .dataSize = 16,
    .properties = kEndlessProperties,
    .propertyCount = 1,
    .methods = kEndlessMethods,
    .methodCount = 1,
    .flags = kREALstandardFlags,
};
const REALmethodDefinition kNestedMethods[] = {
    {REALfn(&NestedItem), 0, "Item(index as integer) as EndlessListZKT", kREALstandardFlags},
};
REALclassDefinition gNestedClass{
    .version = kREALrecordVersion,
    .name = "NestedListZKT",
    .dataSize = 16,
    .properties = kEndlessProperties,
    .propertyCount = 1,
    .methods = kNestedMethods,
    .methodCount = 1,
    .flags = kREALstandardFlags,
};
const REALmethodDefinition kGlobalMethods[] = {
    {REALfn(&EchoVariant), 0, "EchoVariantZKT(v as variant) as variant", kREALstandardFlags},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(void *(*resolve)(const char *)) {
  gResolve = resolve;
  auto registerClass = reinterpret_cast<void (*)(REALclassDefinition *)>(resolve("PluginRegisterClass"));
  registerClass(&gEndlessClass);
  registerClass(&gNestedClass);
  for (const REALmethodDefinition &m : kGlobalMethods)
    reinterpret_cast<void (*)(const REALmethodDefinition *)>(resolve("PluginRegisterMethod"))(&m);
}
