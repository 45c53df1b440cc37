/*
 * Turns framework folders into bundle objects, loads their executables with dlopen and finds
 * functions in them with dlsym. Handles live in one process-wide table keyed by executable path
 * rather than in the bundle, so bundles for the same path share a load. A function lookup yields
 * null until CFBundleLoadExecutable has succeeded for that path. One mutex guards the table, while
 * the two counters are independent atomics.
 */
#include "platform/cf_bundle.h"
#include "platform/test_controls.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/cf_internal.h"

namespace {

std::atomic<unsigned long> gLoadCount{0};
std::atomic<unsigned long> gLookupCount{0};

// Executables loaded so far, by path. Never closed: callers keep function pointers
// from bundles they have long released.
struct LoadedExecutables {
  std::mutex mutex;
  std::unordered_map<std::string, void *> handles;
};

LoadedExecutables &TheLoaded() {
  // Allocated once and never deleted, so the table and its mutex remain usable while static
  // objects are destroyed at exit.
  static LoadedExecutables *const loaded = new LoadedExecutables;
  return *loaded;
}

void *LoadedHandle(const std::string &executablePath) {
  LoadedExecutables &loaded = TheLoaded();
  std::lock_guard<std::mutex> lock(loaded.mutex);
  auto it = loaded.handles.find(executablePath);
  // The handle stays valid after the lock is dropped, because entries are neither removed nor
  // closed.
  return it == loaded.handles.end() ? nullptr : it->second;
}

// "Carbon.framework" holds "Carbon"; a folder without an extension holds its namesake.
std::string ExecutableName(const std::string &folderName) {
  const std::string::size_type dot = folderName.rfind('.');
  // Only the last extension goes: "A.B.framework" gives "A.B". A dot in first place starts a name,
  // not an extension, so ".tools" stays whole.
  return dot == std::string::npos || dot == 0 ? folderName : folderName.substr(0, dot);
}

}  // namespace

CFTypeID CFBundleGetTypeID(void) { return zkt::kBundleTypeID; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  const ZKTCFURL *url = zkt::CheckedURL(bundleURL, "CFBundleCreate");
  struct stat info;
  if (stat(url->path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  const std::string::size_type slash = url->path.rfind('/');
  // Without a slash, npos + 1 wraps to 0 and the whole path is the folder name. A path ending in a
  // slash leaves an empty name and gets null.
  const std::string folderName = url->path.substr(slash + 1);
  if (folderName.empty()) return nullptr;
  return new ZKTCFBundle(url->path, url->path + "/" + ExecutableName(folderName));
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  const ZKTCFBundle *b = zkt::CheckedBundle(bundle, "CFBundleLoadExecutable");
  gLoadCount.fetch_add(1, std::memory_order_relaxed);
  LoadedExecutables &loaded = TheLoaded();
  // Held across dlopen as well, so two threads asking for the same path cannot both load it.
  std::lock_guard<std::mutex> lock(loaded.mutex);
  if (loaded.handles.count(b->executablePath) != 0) return true;
  struct stat info;
  if (stat(b->executablePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  void *handle = dlopen(b->executablePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A failure is not recorded, so a later call tries the file again.
  if (handle == nullptr) return false;
  loaded.handles.emplace(b->executablePath, handle);
  return true;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
  const ZKTCFBundle *b = zkt::CheckedBundle(bundle, "CFBundleIsExecutableLoaded");
  return LoadedHandle(b->executablePath) != nullptr;
}

void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  const ZKTCFBundle *b = zkt::CheckedBundle(bundle, "CFBundleGetFunctionPointerForName");
  zkt::CheckedString(functionName, "CFBundleGetFunctionPointerForName");
  // Counted before the name and the handle are examined, so lookups that end in null count too.
  gLookupCount.fetch_add(1, std::memory_order_relaxed);
  std::string name;
  if (!zkt::StringToUTF8(functionName, &name) || name.empty()) return nullptr;
  void *handle = LoadedHandle(b->executablePath);
  // dlsym must not see a null handle: glibc takes it as RTLD_DEFAULT and would search the whole
  // process.
  if (handle == nullptr) return nullptr;
  return dlsym(handle, name.c_str());
}

unsigned long ZKTPlatformBundleLoadCount(void) { return gLoadCount.load(std::memory_order_relaxed); }

unsigned long ZKTPlatformBundleLookupCount(void) {
  return gLookupCount.load(std::memory_order_relaxed);
}

void ZKTPlatformResetBundleCounts(void) {
  // Only the counters restart; executables already loaded stay in the table.
  gLoadCount.store(0, std::memory_order_relaxed);
  gLookupCount.store(0, std::memory_order_relaxed);
}
