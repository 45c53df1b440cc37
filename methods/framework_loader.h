// Reaching platform functions that the plug-in does not link: loading a framework bundle from the
// platform's Frameworks folder, and binding a function of it by name on first use.
//
// Binding rule, the one way every such function is reached: a set pointer cache is called
// directly; an empty one loads the framework into its bundle cache when that is empty too (a
// failed load is tried again on the next call), then looks the function up and keeps the answer
// (a failed look-up is repeated on the next call, the bundle is not loaded again). While the
// function is unavailable the caller does nothing. Caches are never cleared.
//
// First calls may come on several threads at once. Each cache is published with release and
// read with acquire, so a thread that finds a bundle or a function also sees it complete; when
// two threads load the same framework, the one that publishes second releases its own bundle and
// uses the published one, so one bundle per framework stays alive, without a lock.
#pragma once

#include <atomic>

#include "platform/cf_bundle.h"
#include "platform/mac_types.h"

// The bundle `name` (for example "Carbon.framework") in the Frameworks folder of the folder
// domain, with its executable loaded; one reference for the caller, or null.
CFBundleRef LoadFrameworkBundle(SInt16 domain, CFStringRef name);
// The same in the domain kOnAppropriateDisk (-32767), and in no other.
CFBundleRef LoadFrameworkBundle(CFStringRef name);

using FrameworkCache = std::atomic<CFBundleRef>;

// Steps 2 to 4 of the rule: fills `framework` when it is empty, then looks the function up in it.
// Null while the framework or the function is unavailable.
void *LookUpFrameworkFunction(FrameworkCache &framework, CFStringRef frameworkName, CFStringRef functionName);

template <typename Function>
inline Function BindFrameworkFunction(std::atomic<Function> &cache, FrameworkCache &framework,
                                      CFStringRef frameworkName, CFStringRef functionName) {
  const auto function = reinterpret_cast<Function>(LookUpFrameworkFunction(framework, frameworkName, functionName));
  // Every thread that looks the name up finds the same address, so a plain store is enough.
  cache.store(function, std::memory_order_release);
  return function;
}

// The function in `cache`, bound first when the cache is empty; null while it is unavailable. The
// names are string literals, made into constant platform strings only on the binding path.
#define ZKT_FRAMEWORK_FUNCTION(cache, framework, frameworkName, functionName)                 \
  ((cache).load(std::memory_order_acquire) != nullptr                                        \
       ? (cache).load(std::memory_order_acquire)                                             \
       : BindFrameworkFunction((cache), (framework), CFSTR(frameworkName), CFSTR(functionName)))
