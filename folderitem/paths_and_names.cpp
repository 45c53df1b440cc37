#include "folderitem/paths_and_names.h"

#include <cstring>

#include "platform/files.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"

namespace {

// Ordinary paths fit without the buffer growing.
constexpr int32_t kPathBufferBytes = 1000;

REALobject AsObject(REALfolderItem item) { return reinterpret_cast<REALobject>(item); }

// Appends the UTF-8 bytes of a host string and gives up the caller's reference to it.
void AddAndRelease(AsciiStringHandle &buffer, REALstring text) {
  if (text == nullptr) return;
  {
    rbText view(text);
    AddBinary(buffer, view.GetUTF8(), view.LengthUTF8());
  }
  REALUnlockString(text);
}

// The delimiter is appended as a C string: it ends at its first zero byte.
void AddDelimiter(AsciiStringHandle &buffer, rbText &delimiter) {
  const uint8_t *bytes = delimiter.GetUTF8();
  const int32_t length = delimiter.LengthUTF8();
  if (bytes == nullptr || length <= 0) return;
  const void *zero = std::memchr(bytes, 0, size_t(length));
  AddBinary(buffer, bytes, zero != nullptr ? int32_t(static_cast<const uint8_t *>(zero) - bytes) : length);
}

// The position of the last dot in the bytes, or -1.
int32_t LastDot(const uint8_t *bytes, int32_t count) {
  for (int32_t i = count - 1; i >= 0; --i)
    if (bytes[i] == '.') return i;
  return -1;
}

}  // namespace

void WalkPath(AsciiStringHandle &buffer, REALfolderItem item, rbText &delimiter) {
  REALobject parent = nullptr;
  if (!REALGetPropValue(AsObject(item), "Parent", &parent) || parent == nullptr) return;
  WalkPath(buffer, reinterpret_cast<REALfolderItem>(parent), delimiter);
  REALstring name = nullptr;
  if (REALGetPropValue(parent, "DisplayName", &name)) AddAndRelease(buffer, name);
  AddDelimiter(buffer, delimiter);
  REALUnlockObject(parent);
}

REALstring DisplayPathZKT(REALfolderItem item, REALstring delimiter) {
  AsciiStringHandle buffer;
  if (!InitUTF8(buffer, kPathBufferBytes)) return nullptr;
  REALstring converted = REALConvertString(delimiter, kREALEncodingUTF8);
  {
    // One view of the delimiter serves every ancestor.
    rbText delimiterText(converted);
    WalkPath(buffer, item, delimiterText);
  }
  REALstring name = nullptr;
  if (REALGetPropValue(AsObject(item), "DisplayName", &name)) AddAndRelease(buffer, name);
  if (converted != nullptr) REALUnlockString(converted);
  return Finish(buffer);
}

REALstring NameExtensionZKT(REALfolderItem item) {
  REALstring name = nullptr;
  if (!REALGetPropValue(AsObject(item), "Name", &name) || name == nullptr) return nullptr;
  REALstring result = nullptr;
  {
    rbText text(name);
    const uint8_t *bytes = text.GetUTF8();
    int32_t n = text.LengthUTF8();
    int32_t dot = LastDot(bytes, n);
    if (dot >= 0) result = REALBuildUnicodeString(bytes + dot + 1, n - dot - 1, kREALEncodingUTF8);
  }
  REALUnlockString(name);
  return result;
}

REALstring NameWithoutExtensionZKT(REALfolderItem item) {
  REALstring name = nullptr;
  if (!REALGetPropValue(AsObject(item), "Name", &name) || name == nullptr) return nullptr;
  REALstring result = nullptr;
  {
    rbText text(name);
    const uint8_t *bytes = text.GetUTF8();
    int32_t dot = LastDot(bytes, text.LengthUTF8());
    if (dot < 0) {
      // No extension: the host's own string, in whatever encoding the host holds it.
      result = name;
      REALLockString(result);
    } else {
      result = REALBuildUnicodeString(bytes, dot, kREALEncodingUTF8);
    }
  }
  REALUnlockString(name);
  return result;
}

CFURLRef MakeCFURLfromFolderItem(REALfolderItem item) {
  if (item == nullptr) return nullptr;
  HFSUniStr255 name;
  ClearMemory(&name, sizeof name);
  FSRef ref;

  if (REALFSRefFromFolderItem(item, &ref, nullptr)) {
    if (CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref)) return url;
  }

  // An item that does not exist yet: its folder's URL with its name appended.
  if (REALFSRefFromFolderItem(item, &ref, &name)) {
    if (CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref)) {
      CFStringRef leaf =
          name.length == 0 ? nullptr : CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, name.length);
      if (leaf == nullptr) {
        CFRelease(folderURL);
      } else {
        if (CFMutableStringRef decomposed = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, leaf)) {
          CFStringNormalize(decomposed, kCFStringNormalizationFormD);
          CFRelease(leaf);
          leaf = decomposed;
        }
        CFURLRef url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folderURL, leaf, false);
        CFRelease(folderURL);
        CFRelease(leaf);
        return url;
      }
    }
  }

  FSSpec spec;
  if (REALFSSpecFromFolderItem(&spec, item) && FSpMakeFSRef(&spec, &ref) == noErr)
    return CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  return nullptr;
}

CFStringRef CopyNormalizedPath(REALfolderItem item) {
  CFURLRef url = MakeCFURLfromFolderItem(item);
  if (url == nullptr) return nullptr;
  // No second normalization of the whole path: a file system that stores names as given (as
  // Linux ones do) finds an existing item only by the spelling it has on disk, which the URL
  // already carries. Only a leaf that does not exist yet was decomposed, by the URL's maker.
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  CFRelease(url);
  return path;
}

char *UnixFilePath(REALfolderItem item) {
  CFStringRef path = CopyNormalizedPath(item);
  if (path == nullptr) return nullptr;
  CFIndex n = CFStringGetLength(path);
  char *buffer = n > 0 ? static_cast<char *>(AllocateClearMemory(int64_t(n) * 6 + 20)) : nullptr;
  if (buffer != nullptr && !CFStringGetCString(path, buffer, n * 6 + 10, kCFStringEncodingUTF8)) {
    FreeMemoryNow(buffer);
    buffer = nullptr;
  }
  CFRelease(path);
  return buffer;
}

rbPath::rbPath(REALfolderItem item) : item(item), unixPath(nullptr) {
  if (item != nullptr) REALLockObject(AsObject(item));
}

rbPath::~rbPath() {
  if (item != nullptr) REALUnlockObject(AsObject(item));
  if (unixPath != nullptr) FreeMemoryNow(unixPath);
  item = nullptr;
  unixPath = nullptr;
}

const char *rbPath::GetUnixPath() {
  if (item == nullptr) return nullptr;
  if (unixPath == nullptr) unixPath = UnixFilePath(item);
  return unixPath;
}
