// The entry-point caches and binders, and the wrappers that do more than hand their arguments on:
// the string-data fallback for hosts without "PluginGetStringData", the disposal of string data
// by who filled it, and the two-step array insert and get services.
#include "plugin/host_services.h"

#include <cstdlib>
#include <cstring>

#include "plugin/rb_encodings.h"
#include "plugin/rb_host_records.h"

REALResolver gResolver = nullptr;
double rbversion_rbversion = 0.0;

namespace zkt_entry {

#define HOST_ENTRY(name, result, params)                                          \
  std::atomic<name##_fn> name##_cache{nullptr};                                   \
  name##_fn bind_##name() {                                                       \
    name##_fn entry = Cached(name##_cache);                                       \
    if (entry == nullptr && gResolver != nullptr) {                               \
      entry = reinterpret_cast<name##_fn>(gResolver(#name));                      \
      name##_cache.store(entry, std::memory_order_release);                       \
    }                                                                             \
    return entry;                                                                 \
  }
#include "plugin/host_entry_points.def"
#undef HOST_ENTRY

}  // namespace zkt_entry

namespace {

// The host method "LenB( s as string ) as integer", loaded once a host hands it out.
using LenBMethod = int32_t (*)(REALstring);
std::atomic<LenBMethod> gLenBMethod{nullptr};

// Builds the string data from "StringGetCString" and "LenB" for hosts that lack the service.
bool GetStringDataFallback(REALstring string, uint32_t encoding, REALstringData *record) {
  auto getCString = ZKT_BOUND(StringGetCString);
  LenBMethod lenB = zkt_entry::Cached(gLenBMethod);
  if (lenB == nullptr) {
    if (auto load = ZKT_BOUND(REALLoadGlobalMethod)) {
      lenB = reinterpret_cast<LenBMethod>(load(nullptr, "LenB( s as string ) as integer"));
      gLenBMethod.store(lenB, std::memory_order_release);
    }
  }
  if (lenB == nullptr || getCString == nullptr || string == nullptr) return false;

  REALstring source = string;
  REALstring converted = nullptr;
  if (encoding != kREALEncodingNone && REALGetStringEncoding(string) != encoding) {
    converted = REALConvertString(string, encoding);
    if (converted == nullptr) return false;
    source = converted;
  }

  int32_t length = lenB(source);
  if (length < 0) length = 0;
  auto *buffer = static_cast<char *>(malloc(size_t(length) + 4));
  if (buffer == nullptr) {
    if (converted != nullptr) REALUnlockString(converted);
    return false;
  }
  if (length > 0) memcpy(buffer, getCString(source), size_t(length));
  memset(buffer + length, 0, 4);
  if (converted != nullptr) REALUnlockString(converted);

  record->data = buffer;
  record->length = uint32_t(length);
  record->encoding = encoding;
  record->filledBy = REALstringDataFiller::plugin;
  return true;
}

}  // namespace

bool REALGetStringData(REALstring string, uint32_t encoding, REALstringData *record) {
  if (auto f = ZKT_BOUND(PluginGetStringData)) {
    if ((f(string, encoding, record) & 0xFF) == 0) return false;
    record->filledBy = REALstringDataFiller::host;
    return true;
  }
  return GetStringDataFallback(string, encoding, record);
}

// The fallback's buffer is the plug-in's own whatever the host offers, and a record the host
// filled is never freed here: without the host's service, what it holds stays the host's.
void REALDisposeStringData(REALstringData *record) {
  switch (record->filledBy) {
    case REALstringDataFiller::plugin:
      free(const_cast<void *>(record->data));
      break;
    case REALstringDataFiller::host:
      if (auto f = ZKT_BOUND(PluginDisposeStringData)) f(record);
      break;
    case REALstringDataFiller::none:
      break;
  }
  record->filledBy = REALstringDataFiller::none;
}

bool REALInsertArrayValue(REALarray array, int32_t index, REALstring value) {
  auto provider = ZKT_BOUND(RuntimeArrayDirectGetInsertProc);
  if (provider == nullptr) return false;
  REALArrayInsertProc insert = provider(array);
  if (insert == nullptr) return false;
  insert(array, index, value);
  return true;
}

namespace {
// Once the host has said it has no get-function provider, the plug-in's own one stays. Atomic
// like the entry-point caches: first calls on two threads both pick a provider, the same one.
std::atomic<REALArrayGetProcProvider> gArrayGetProvider{nullptr};
}  // namespace

void REALGetArrayValue(REALarray array, int32_t index, REALobject *out) {
  REALArrayGetProcProvider provider = gArrayGetProvider.load(std::memory_order_acquire);
  if (provider == nullptr) {
    auto hostProvider = ZKT_BOUND(RuntimeArrayDirectGetGetProc);
    provider = hostProvider != nullptr ? hostProvider : MyRuntimeArrayDirectGetGetProcObject;
    gArrayGetProvider.store(provider, std::memory_order_release);
  }
  REALArrayGetProc get = provider(array);
  if (get != nullptr && out != nullptr) *out = get(array, index);
}

REALArrayGetProc MyRuntimeArrayDirectGetGetProcObject(REALarray) { return GetArrayValueProcObject; }

REALobject GetArrayValueProcObject(REALarray array, int32_t index) {
  REALobject element = REALarrayElements(array)[index];
  if (element != nullptr) REALLockObject(element);
  return element;
}
