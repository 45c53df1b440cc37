/*
 * Keeps the reference counts behind the CF object types and ends the process on misuse. The CF
 * functions here pass their argument through CheckedObject first, so a null pointer stops with the
 * caller's name before anything is read. Constant objects skip both the retain count and the
 * live-object count; for the others, the release that finds a count of 1 deletes the object.
 */
#include "platform/cf_base.h"
#include "platform/test_controls.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/cf_internal.h"

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace {
std::atomic<size_t> gLiveObjects{0};
}  // namespace

namespace zkt {

// Does not return, and callers rely on that: CheckedObject reads the object straight after its
// null test.
void Fatal(const char *format, ...) {
  std::fputs("zkt_platform: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

const ZKTCFObject *CheckedObject(CFTypeRef cf, CFTypeID expected, const char *function) {
  if (cf == nullptr) Fatal("%s: NULL object", function);
  const auto *object = static_cast<const ZKTCFObject *>(cf);
  // An expected type of 0 accepts any object, which is how CFRetain and CFRelease serve all types.
  if (expected != 0 && object->typeID != expected)
    Fatal("%s: object of type %lu where type %lu is required", function, object->typeID, expected);
  return object;
}

const ZKTCFString *CheckedString(CFStringRef s, const char *function) {
  // The downcast is valid only because the type id has been matched first.
  return static_cast<const ZKTCFString *>(CheckedObject(s, kStringTypeID, function));
}

const ZKTCFURL *CheckedURL(CFURLRef url, const char *function) {
  return static_cast<const ZKTCFURL *>(CheckedObject(url, kURLTypeID, function));
}

ZKTCFBundle *CheckedBundle(CFBundleRef bundle, const char *function) {
  CheckedObject(bundle, kBundleTypeID, function);
  // Returns the caller's own pointer, since CheckedObject hands back a const one.
  return bundle;
}

}  // namespace zkt

ZKTCFObject::ZKTCFObject(CFTypeID type, bool isConstant) : typeID(type), constant(isConstant) {
  if (!constant) gLiveObjects.fetch_add(1, std::memory_order_relaxed);
}

ZKTCFObject::~ZKTCFObject() {
  // Tests the same flag as the constructor, so the live count rises and falls by one for the same
  // objects.
  if (!constant) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

CFTypeRef CFRetain(CFTypeRef cf) {
  const ZKTCFObject *object = zkt::CheckedObject(cf, 0, "CFRetain");
  if (!object->constant)
    const_cast<ZKTCFObject *>(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  const ZKTCFObject *object = zkt::CheckedObject(cf, 0, "CFRelease");
  if (object->constant) return;
  auto *mutableObject = const_cast<ZKTCFObject *>(object);
  // fetch_sub gives the count before the decrement: 2 leaves the object alive with 1, and 1 means
  // this was the last reference. The acquire-release order makes other threads' earlier writes to
  // the object visible before it is deleted.
  const CFIndex before = mutableObject->retainCount.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) zkt::Fatal("CFRelease: object %p released more often than retained", cf);
  if (before == 1) delete mutableObject;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  const ZKTCFObject *object = zkt::CheckedObject(cf, 0, "CFGetRetainCount");
  if (object->constant) return ZKT_CF_CONSTANT_RETAIN_COUNT;
  return object->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return zkt::CheckedObject(cf, 0, "CFGetTypeID")->typeID; }

size_t ZKTPlatformLiveCFObjects(void) { return gLiveObjects.load(std::memory_order_relaxed); }
