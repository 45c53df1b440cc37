#include "methods/framework_loader.h"

#include "platform/cf_url.h"
#include "platform/folders.h"

CFBundleRef LoadFrameworkBundle(SInt16 domain, CFStringRef name) {
  FSRef folder;
  if (FSFindFolder(domain, kFrameworksFolderType, true, &folder) != noErr) return nullptr;
  CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &folder);
  if (folderURL == nullptr) return nullptr;
  CFURLRef bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folderURL, name, false);
  if (bundleURL == nullptr) {
    CFRelease(folderURL);
    return nullptr;
  }
  CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, bundleURL);
  if (bundle != nullptr && !CFBundleLoadExecutable(bundle)) {
    CFRelease(bundle);
    bundle = nullptr;
  }
  CFRelease(bundleURL);
  CFRelease(folderURL);
  return bundle;
}

CFBundleRef LoadFrameworkBundle(CFStringRef name) { return LoadFrameworkBundle(kOnAppropriateDisk, name); }

void *LookUpFrameworkFunction(CFBundleRef &framework, CFStringRef frameworkName, CFStringRef functionName) {
  if (framework == nullptr) framework = LoadFrameworkBundle(frameworkName);
  if (framework == nullptr) return nullptr;
  return CFBundleGetFunctionPointerForName(framework, functionName);
}
