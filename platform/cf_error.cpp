/*
 * An error object retains its domain string when built and releases it when destroyed, so the
 * pointer the domain getter hands out, which is not retained, is valid only as long as the error
 * itself is.
 */
#include "platform/cf_error.h"

#include "platform/cf_internal.h"

const CFStringRef kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");

ZKTCFError::ZKTCFError(CFStringRef errorDomain, CFIndex errorCode)
    : ZKTCFObject(zkt::kErrorTypeID, false),
      domain(static_cast<CFStringRef>(CFRetain(errorDomain))),
      code(errorCode) {}

ZKTCFError::~ZKTCFError() { CFRelease(domain); }

CFTypeID CFErrorGetTypeID(void) { return zkt::kErrorTypeID; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFTypeRef) {
  // The domain is checked before the constructor retains it.
  zkt::CheckedString(domain, "CFErrorCreate");
  return new ZKTCFError(domain, code);
}

CFStringRef CFErrorGetDomain(CFErrorRef err) {
  return static_cast<const ZKTCFError *>(zkt::CheckedObject(err, zkt::kErrorTypeID, "CFErrorGetDomain"))
      ->domain;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  return static_cast<const ZKTCFError *>(zkt::CheckedObject(err, zkt::kErrorTypeID, "CFErrorGetCode"))
      ->code;
}
