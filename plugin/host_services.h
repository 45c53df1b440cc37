// The plug-in's only way to the host: one wrapper per host entry point, each bound lazily
// through the resolver into one process-wide cache (host_entry_points.def lists them all).
//
// Binding rule: a set cache is called directly; an empty one asks the resolver and keeps the
// answer, null included; a null answer gives the wrapper's default and is asked again next time.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/rb_handles.h"
#include "plugin/rb_records.h"

struct FSSpec;
struct FSRef;
struct HFSUniStr255;

// The resolver kept at load, and the host version it reported (0.0 when it reported none).
extern REALResolver gResolver;
extern double rbversion_rbversion;

// The functions the host's array services hand out for one array.
using REALArrayInsertProc = void (*)(REALarray, int32_t, REALstring);
using REALArrayGetProc = REALobject (*)(REALarray, int32_t);
// What RuntimeArrayDirectGetGetProc is: a provider of get functions.
using REALArrayGetProcProvider = REALArrayGetProc (*)(REALarray);

namespace zkt_entry {

// Each cache is read with acquire and published with release: first calls on two threads both
// ask the resolver, which gives both the same address.
#define HOST_ENTRY(name, result, params)        \
  using name##_fn = result(*) params;           \
  extern std::atomic<name##_fn> name##_cache;   \
  name##_fn bind_##name();
#include "plugin/host_entry_points.def"
#undef HOST_ENTRY

template <typename Function>
inline Function Cached(const std::atomic<Function> &cache) {
  return cache.load(std::memory_order_acquire);
}

// The cached entry point, binding it first when the cache is empty: null when the host lacks it.
#define ZKT_BOUND(name)                                                                     \
  (__builtin_expect(::zkt_entry::Cached(::zkt_entry::name##_cache) != nullptr, 1)           \
       ? ::zkt_entry::Cached(::zkt_entry::name##_cache)                                     \
       : ::zkt_entry::bind_##name())

}  // namespace zkt_entry

// Strings. REALGetStringData notes in the record who filled it; REALDisposeStringData frees a
// record the plug-in's fallback filled itself and hands one the host filled to the host's
// service, or leaves it to the host when the host has none.
bool REALGetStringData(REALstring string, uint32_t encoding, REALstringData *record);
void REALDisposeStringData(REALstringData *record);

inline uint32_t REALGetStringEncoding(REALstring string) {
  auto f = ZKT_BOUND(REALGetStringEncoding);
  return f ? f(string) : 0;
}
inline void REALSetStringEncoding(REALstring string, uint32_t encoding) {
  if (auto f = ZKT_BOUND(REALSetStringEncoding)) f(string, encoding);
}
inline REALstring REALConvertString(REALstring string, uint32_t encoding) {
  auto f = ZKT_BOUND(REALConvertString);
  return f ? f(string, encoding) : nullptr;
}
// A new string holding a copy of the bytes, with a tag the caller replaces before use.
inline REALstring originalREALBuildString(const void *bytes, int32_t length) {
  auto f = ZKT_BOUND(REALBuildString);
  return f ? f(bytes, length) : nullptr;
}
inline void REALLockString(REALstring string) {
  if (auto f = ZKT_BOUND(REALLockString)) f(string);
}
inline void REALUnlockString(REALstring string) {
  if (auto f = ZKT_BOUND(REALUnlockString)) f(string);
}

// Objects and classes.
inline void REALLockObject(REALobject object) {
  if (auto f = ZKT_BOUND(REALLockObject)) f(object);
}
inline void REALUnlockObject(REALobject object) {
  if (auto f = ZKT_BOUND(REALUnlockObject)) f(object);
}
inline REALobject REALnewInstance(const char *className) {
  auto f = ZKT_BOUND(PluginNewInstance);
  return f ? f(className) : nullptr;
}
inline REALclassRef REALGetClassRef(const char *className) {
  auto f = ZKT_BOUND(pluginObjectType);
  return f ? f(className) : nullptr;
}
inline bool REALObjectIsA(REALobject object, REALclassRef classRef) {
  auto f = ZKT_BOUND(RuntimeObjectIsa);
  return f ? (f(object, classRef) & 0xFF) != 0 : false;
}
inline void REALRaiseException(REALobject exception) {
  if (auto f = ZKT_BOUND(RuntimeRaiseException)) f(exception);
}
inline bool REALGetPropValue(REALobject object, const char *name, int32_t *value) {
  auto f = ZKT_BOUND(REALGetPropValueInt);
  return f ? (f(object, name, value) & 0xFF) != 0 : false;
}
inline bool REALGetPropValue(REALobject object, const char *name, REALstring *value) {
  auto f = ZKT_BOUND(REALGetPropValueString);
  return f ? (f(object, name, value) & 0xFF) != 0 : false;
}
inline bool REALGetPropValue(REALobject object, const char *name, REALobject *value) {
  auto f = ZKT_BOUND(REALGetPropValueObject);
  return f ? (f(object, name, value) & 0xFF) != 0 : false;
}
inline bool REALSetPropValue(REALobject object, const char *name, REALstring value) {
  auto f = ZKT_BOUND(REALSetPropValueString);
  return f ? (f(object, name, value) & 0xFF) != 0 : false;
}

// Arrays.
inline int32_t REALGetArrayUBound(REALarray array) {
  auto f = ZKT_BOUND(RuntimeUBound);
  return f ? f(array) : 0;
}
inline REALarray REALCreateArray(REALArrayType type, int32_t upperBound) {
  auto f = ZKT_BOUND(RuntimeArrayCreateSingleDimBoundedArray);
  return f ? f(type, upperBound) : nullptr;
}
// True when the host handed out an insert function for the array and it was called.
bool REALInsertArrayValue(REALarray array, int32_t index, REALstring value);
void REALGetArrayValue(REALarray array, int32_t index, REALobject *out);

// The plug-in's own get-function provider, used when the host has none, and its get function.
REALArrayGetProc MyRuntimeArrayDirectGetGetProcObject(REALarray array);
REALobject GetArrayValueProcObject(REALarray array, int32_t index);

// The address of the host's implementation of a global method of the host language, or null.
inline void *REALLoadFrameworkMethod(const char *declaration) {
  auto f = ZKT_BOUND(REALLoadGlobalMethod);
  return f ? f(nullptr, declaration) : nullptr;
}

// Memory blocks.
inline REALmemoryBlock REALNewMemoryBlock(int32_t size) {
  auto f = ZKT_BOUND(newMemoryBlock);
  return f ? f(size) : nullptr;
}
inline void *REALMemoryBlockGetPtr(REALmemoryBlock block) {
  auto f = ZKT_BOUND(memoryBlockGetPtr);
  return f ? f(block) : nullptr;
}
// `reported`, when given, tells a size the host answered from the default of a host without
// the service.
inline int32_t REALMemoryBlockGetSize(REALmemoryBlock block, bool *reported = nullptr) {
  auto f = ZKT_BOUND(memoryBlockGetSize);
  if (reported != nullptr) *reported = f != nullptr;
  return f ? f(block) : 0;
}

// Folder items and the platform's file records.
inline bool REALFSSpecFromFolderItem(FSSpec *spec, REALfolderItem item) {
  auto f = ZKT_BOUND(REALFSSpecFromFolderItem);
  return f ? (f(spec, item) & 0xFF) != 0 : false;
}
inline REALfolderItem REALFolderItemFromFSSpec(const FSSpec *spec) {
  auto f = ZKT_BOUND(FolderItemFromFSSpec);
  return f ? f(spec) : nullptr;
}
inline bool REALFSRefFromFolderItem(REALfolderItem item, FSRef *ref, HFSUniStr255 *name) {
  auto f = ZKT_BOUND(REALFSRefFromFolderItem);
  return f ? (f(item, ref, name) & 0xFF) != 0 : false;
}
inline REALfolderItem REALFolderItemFromParentFSRef(const FSRef *parentRef, const HFSUniStr255 *name) {
  auto f = ZKT_BOUND(REALFolderItemFromParentFSRef);
  return f ? f(parentRef, name) : nullptr;
}

// Yielding and registration.
inline void REALYieldToRB() {
  if (auto f = ZKT_BOUND(REALYieldToRB)) f();
}
inline void REALRegisterClass(REALclassDefinition *record) {
  if (auto f = ZKT_BOUND(PluginRegisterClass)) f(record);
}
inline void REALRegisterClassExtension(REALclassDefinition *record) {
  if (auto f = ZKT_BOUND(PluginRegisterClassExtension)) f(record);
}
inline void REALRegisterMethod(const REALmethodDefinition *record) {
  if (auto f = ZKT_BOUND(PluginRegisterMethod)) f(record);
}
