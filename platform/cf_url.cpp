#include "platform/cf_url.h"
#include "platform/test_controls.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/cf_internal.h"
#include "platform/file_catalog.h"
#include "platform/icu_calls.h"
#include "platform/volume_uuid.h"

namespace {

// Relaxed order is enough for these counters because no other data is published through them.
std::atomic<unsigned long> gURLsMade{0};
std::atomic<unsigned long> gPropertyQueries{0};

const CFStringRef kVolumeUUIDKey = CFSTR("NSURLVolumeUUIDStringKey");

// Every URL in this file is created here, which keeps the count complete.
CFURLRef MakeURL(std::string path, bool isDirectory) {
  gURLsMade.fetch_add(1, std::memory_order_relaxed);
  return new ZKTCFURL(std::move(path), isDirectory);
}

// The form C of UTF-8 text; empty when it is not UTF-8.
std::u16string ComposedUnits(const std::string &utf8) {
  std::u16string units;
  if (!zkt::UTF8ToUnits(utf8, &units)) return {};
  std::u16string composed;
  if (!zkt::icu::Normalized(zkt::icu::NormalForm::kC, units, &composed)) return {};
  return composed;
}

// The spelling on disk of the one entry of folder whose name is canonically equivalent
// to component, when component itself names nothing there; component otherwise.
std::string SpellingOnDisk(const std::string &folder, const std::string &component) {
  // Pure ASCII text is the same in every normalization form, so it is returned without touching
  // the disk.
  bool ascii = true;
  for (char c : component) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link still counts as an existing name.
  // Errors other than ENOENT also keep the component as given.
  if (ascii || lstat(zkt::catalog::Join(folder, component).c_str(), &info) == 0 || errno != ENOENT)
    return component;
  const std::u16string wanted = ComposedUnits(component);
  if (wanted.empty()) return component;
  DIR *entries = opendir(folder.c_str());
  if (entries == nullptr) return component;
  std::string match;
  // Matches are counted because a folder can hold the same name in two forms, and then neither is
  // preferred. With one match, U+00E9 in the component finds an entry spelled e plus U+0301, since
  // both compose to U+00E9.
  int matches = 0;
  while (const dirent *entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name.size() < 2 || ComposedUnits(name) != wanted) continue;
    match = name;
    ++matches;
  }
  closedir(entries);
  return matches == 1 ? match : component;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call repeated; any other
  // failure falls back to the root folder.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

CFTypeID CFURLGetTypeID(void) { return zkt::kURLTypeID; }

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef *fsRef) {
  if (fsRef == nullptr) zkt::Fatal("CFURLCreateFromFSRef: NULL FSRef");
  zkt::catalog::Item item;
  if (zkt::catalog::Find(fsRef, &item) != noErr) return nullptr;
  return MakeURL(std::move(item.path), item.isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  zkt::CheckedString(filePath, "CFURLCreateWithFileSystemPath");
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  std::string path;
  if (!zkt::StringToUTF8(filePath, &path) || path.empty()) return nullptr;
  // In the folder /tmp, the path a/b/ becomes /tmp/a/b. Segments such as .. are kept, not
  // resolved.
  if (path.front() != '/') {
    std::string base = CurrentDirectory();
    if (base.back() != '/') base += '/';
    path = base + path;
  }
  return MakeURL(WithoutTrailingSlashes(std::move(path)), isDirectory != 0);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
  const ZKTCFURL *base = zkt::CheckedURL(url, "CFURLCreateCopyAppendingPathComponent");
  zkt::CheckedString(pathComponent, "CFURLCreateCopyAppendingPathComponent");
  std::string component;
  if (!zkt::StringToUTF8(pathComponent, &component)) return nullptr;
  // A component with a slash spans several levels and is appended without a lookup, since the
  // lookup compares single entry names.
  if (component.find('/') == std::string::npos) component = SpellingOnDisk(base->path, component);
  std::string path = base->path;
  // The root already ends in a slash, so adding one would give //name. An empty component leaves
  // /a/ here, which is trimmed back to /a.
  if (path.back() != '/') path += '/';
  path += component;
  return MakeURL(WithoutTrailingSlashes(std::move(path)), isDirectory != 0);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  const ZKTCFURL *url = zkt::CheckedURL(anURL, "CFURLCopyFileSystemPath");
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return zkt::CreateStringFromUTF8(url->path);
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef) {
  const ZKTCFURL *location = zkt::CheckedURL(url, "CFURLGetFSRef");
  if (fsRef == nullptr) return false;
  return FSPathMakeRef(reinterpret_cast<const UInt8 *>(location->path.c_str()), fsRef, nullptr) ==
         noErr;
}

const CFStringRef *ZKTCFURLVolumeUUIDStringKeyAddress = &kVolumeUUIDKey;

// Only the public pointer changes; the key string stays alive, and the property lookup compares
// against it directly.
void ZKTPlatformSetVolumeUUIDKeyPresent(Boolean present) {
  ZKTCFURLVolumeUUIDStringKeyAddress = present ? &kVolumeUUIDKey : nullptr;
}

namespace {

Boolean PropertyUnavailable(int error, void *value, CFErrorRef *errorOut) {
  *static_cast<CFTypeRef *>(value) = nullptr;
  if (errorOut != nullptr) *errorOut = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainPOSIX, error, nullptr);
  return false;
}

}  // namespace

Boolean CFURLCopyResourcePropertyForKey(CFURLRef url, CFStringRef key, void *propertyValueTypeRefPtr,
                                        CFErrorRef *error) {
  // Counted before any check, so queries that fail are included.
  gPropertyQueries.fetch_add(1, std::memory_order_relaxed);
  const ZKTCFURL *location = zkt::CheckedURL(url, "CFURLCopyResourcePropertyForKey");
  const ZKTCFString *wanted = zkt::CheckedString(key, "CFURLCopyResourcePropertyForKey");
  if (propertyValueTypeRefPtr == nullptr)
    zkt::Fatal("CFURLCopyResourcePropertyForKey: NULL place for the value");
  // Keys are compared by text, not by address, so a separately created string with the same text
  // is accepted.
  if (wanted->units != zkt::CheckedString(kVolumeUUIDKey, "CFURLCopyResourcePropertyForKey")->units)
    return PropertyUnavailable(ENOTSUP, propertyValueTypeRefPtr, error);
  std::string uuid;
  int failure = 0;
  // On failure the code set by the lookup becomes the code of the new error object.
  if (!zkt::volumes::FileSystemUUID(location->path, &uuid, &failure))
    return PropertyUnavailable(failure, propertyValueTypeRefPtr, error);
  *static_cast<CFTypeRef *>(propertyValueTypeRefPtr) = zkt::CreateStringFromUTF8(uuid);
  return true;
}

unsigned long ZKTPlatformResourcePropertyQueryCount(void) {
  return gPropertyQueries.load(std::memory_order_relaxed);
}

unsigned long ZKTPlatformURLCreateCount(void) { return gURLsMade.load(std::memory_order_relaxed); }

// The counters are cleared one after the other, not as a unit.
void ZKTPlatformResetURLCounts(void) {
  gURLsMade.store(0, std::memory_order_relaxed);
  gPropertyQueries.store(0, std::memory_order_relaxed);
}
