#include "platform/cf_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/cf_internal.h"
#include "platform/file_catalog.h"

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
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
  std::optional<std::string> path = zkt::catalog::PathOf(fsRef);
  if (!path) return nullptr;
  struct stat info;
  const bool isDirectory = stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  return new ZKTCFURL(std::move(*path), isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  zkt::CheckedString(filePath, "CFURLCreateWithFileSystemPath");
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  std::string path;
  if (!zkt::StringToUTF8(filePath, &path) || path.empty()) return nullptr;
  if (path.front() != '/') {
    std::string base = CurrentDirectory();
    if (base.back() != '/') base += '/';
    path = base + path;
  }
  return new ZKTCFURL(WithoutTrailingSlashes(std::move(path)), isDirectory != 0);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
  const ZKTCFURL *base = zkt::CheckedURL(url, "CFURLCreateCopyAppendingPathComponent");
  zkt::CheckedString(pathComponent, "CFURLCreateCopyAppendingPathComponent");
  std::string component;
  if (!zkt::StringToUTF8(pathComponent, &component)) return nullptr;
  std::string path = base->path;
  if (path.back() != '/') path += '/';
  path += component;
  return new ZKTCFURL(WithoutTrailingSlashes(std::move(path)), isDirectory != 0);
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
