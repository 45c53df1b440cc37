/*
 * Loads a framework from the platform's Frameworks folder and shares one published bundle among
 * later look-ups. Each Core Foundation object created here is released on every path, except the
 * bundle that is returned or published.
 */
#include "methods/framework_loader.h"

#include "platform/cf_url.h"
#include "platform/folders.h"

CFBundleRef LoadFrameworkBundle(SInt16 domain, CFStringRef name) {
  FSRef folder;
  // The true asks for the folder to be created when it is missing.
  if (FSFindFolder(domain, kFrameworksFolderType, true, &folder) != noErr) return nullptr;
  CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &folder);
  if (folderURL == nullptr) return nullptr;
  CFURLRef bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folderURL, name, false);
  if (bundleURL == nullptr) {
    CFRelease(folderURL);
    return nullptr;
  }
  CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, bundleURL);
  // A bundle can be created although its executable fails to load; it is dropped so that callers
  // get a loaded bundle or null.
  if (bundle != nullptr && !CFBundleLoadExecutable(bundle)) {
    CFRelease(bundle);
    bundle = nullptr;
  }
  CFRelease(bundleURL);
  CFRelease(folderURL);
  return bundle;
}

CFBundleRef LoadFrameworkBundle(CFStringRef name) { return LoadFrameworkBundle(kOnAppropriateDisk, name); }

namespace {

// The published bundle, loading and publishing it first when there is none.
CFBundleRef PublishedFramework(FrameworkCache &framework, CFStringRef frameworkName) {
  CFBundleRef published = framework.load(std::memory_order_acquire);
  if (published != nullptr) return published;
  CFBundleRef loaded = LoadFrameworkBundle(frameworkName);
  if (loaded == nullptr) return nullptr;
  // On failure the exchange writes the winner's bundle into `published`, which is returned below.
  // The strong form does not fail spuriously, so that value cannot be null.
  if (framework.compare_exchange_strong(published, loaded, std::memory_order_acq_rel, std::memory_order_acquire))
    return loaded;
  // Another thread published first: its bundle is the one kept.
  CFRelease(loaded);
  return published;
}

}  // namespace

void *LookUpFrameworkFunction(FrameworkCache &framework, CFStringRef frameworkName, CFStringRef functionName) {
  CFBundleRef bundle = PublishedFramework(framework, frameworkName);
  return bundle != nullptr ? CFBundleGetFunctionPointerForName(bundle, functionName) : nullptr;
}
