// Inside the platform library only: the common header of CF objects, the concrete
// object layouts, and helpers the CF areas share.
#ifndef ZKT_PLATFORM_CF_INTERNAL_H
#define ZKT_PLATFORM_CF_INTERNAL_H

#include <atomic>
#include <string>

#include "platform/cf_base.h"
#include "platform/cf_bundle.h"
#include "platform/cf_error.h"
#include "platform/cf_string.h"
#include "platform/cf_url.h"

namespace zkt {

enum : CFTypeID { kStringTypeID = 7, kURLTypeID = 29, kBundleTypeID = 31, kErrorTypeID = 32 };

// Prints "zkt_platform: <message>" and aborts; for misuse the real framework would
// crash on.
[[noreturn, gnu::format(printf, 1, 2)]] void Fatal(const char *format, ...);

}  // namespace zkt

// Every CF object starts with this header; CFTypeRef points at it.
struct ZKTCFObject {
  ZKTCFObject(CFTypeID type, bool isConstant);
  virtual ~ZKTCFObject();
  ZKTCFObject(const ZKTCFObject &) = delete;
  ZKTCFObject &operator=(const ZKTCFObject &) = delete;

  const CFTypeID typeID;
  const bool constant;
  std::atomic<CFIndex> retainCount{1};
};

struct ZKTCFString final : ZKTCFObject {
  ZKTCFString(std::u16string text, bool isConstant, bool isMutable = false)
      : ZKTCFObject(zkt::kStringTypeID, isConstant), units(std::move(text)), mutableText(isMutable) {}
  std::u16string units;  // changed only where mutableText
  const bool mutableText;
};

struct ZKTCFURL final : ZKTCFObject {
  ZKTCFURL(std::string absolutePath, bool isDirectory)
      : ZKTCFObject(zkt::kURLTypeID, false), path(std::move(absolutePath)), directory(isDirectory) {}
  const std::string path;  // absolute, no trailing slash except for "/"
  const bool directory;
};

struct ZKTCFError final : ZKTCFObject {
  ZKTCFError(CFStringRef errorDomain, CFIndex errorCode);
  ~ZKTCFError() override;
  const CFStringRef domain;  // retained
  const CFIndex code;
};

struct ZKTCFBundle final : ZKTCFObject {
  ZKTCFBundle(std::string folderPath, std::string executable)
      : ZKTCFObject(zkt::kBundleTypeID, false),
        path(std::move(folderPath)),
        executablePath(std::move(executable)) {}
  const std::string path;
  const std::string executablePath;
};

namespace zkt {

// Checks that cf is a live object of the expected type, ending the process otherwise.
const ZKTCFObject *CheckedObject(CFTypeRef cf, CFTypeID expected, const char *function);
const ZKTCFString *CheckedString(CFStringRef s, const char *function);
const ZKTCFURL *CheckedURL(CFURLRef url, const char *function);
ZKTCFBundle *CheckedBundle(CFBundleRef bundle, const char *function);

// UTF-8 text of a string; false when it holds an unpaired surrogate.
bool StringToUTF8(CFStringRef s, std::string *out);
// NULL when bytes are not UTF-8.
CFStringRef CreateStringFromUTF8(const std::string &bytes);
// Byte text from one encoding to another, strictly: false when a byte sequence is not
// valid in the first or a character has no equivalent in the second.
bool TranscodeBytes(const std::string &in, CFStringEncoding from, CFStringEncoding to,
                    std::string *out);
bool UTF8ToUnits(const std::string &utf8, std::u16string *units);
bool UnitsToUTF8(const std::u16string &units, std::string *utf8);

}  // namespace zkt

#endif
