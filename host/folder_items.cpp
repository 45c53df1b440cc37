#include "host/folder_items.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/encodings.h"

namespace zkthost {
namespace {

// What a folder item keeps in its instance data: its path, owned by the object.
struct FolderItemData {
  char *path;
  size_t length;
};

FolderItemData *dataOf(const void *object) {
  auto *o = static_cast<ObjectRecord *>(const_cast<void *>(object));
  return reinterpret_cast<FolderItemData *>(reinterpret_cast<unsigned char *>(o) + o->cls->dataOffset);
}

std::string workingDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

void setPath(void *object, const std::string &path) {
  FolderItemData *data = dataOf(object);
  free(data->path);
  data->path = static_cast<char *>(malloc(path.size() + 1));
  memcpy(data->path, path.c_str(), path.size() + 1);
  data->length = path.size();
}

// A folder item made as a plain object (New FolderItem in script code) stands for the working
// directory, as the host's own folder.
void constructFolderItem(void *object) { setPath(object, workingDirectory()); }

void destroyFolderItem(void *object) {
  FolderItemData *data = dataOf(object);
  free(data->path);
  data->path = nullptr;
  data->length = 0;
}

bool isFolderItem(const Host &host, const void *object) {
  return Registry::isA(host.classOf(object), host.folderItemClass());
}

std::string_view leafOf(std::string_view path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
size_t wellFormedSequence(std::string_view s) {
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto tail = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
  unsigned b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if (b == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (b == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (b == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

bool isUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = wellFormedSequence(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string normalisedPath(std::string_view path) {
  std::string full = path.empty() || path[0] != '/' ? workingDirectory() + "/" + std::string(path) : std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out;
}

std::string displayableUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = wellFormedSequence(bytes.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void setUpFolderItemClass(ClassInfo *cls) {
  cls->dataSize = sizeof(FolderItemData);
  cls->constructor = reinterpret_cast<void *>(&constructFolderItem);
  cls->destructor = reinterpret_cast<void *>(&destroyFolderItem);
}

Value makeFolderItem(Host &host, std::string_view path) {
  std::string normal = normalisedPath(path);
  ObjectRecord *object = host.ledger().makeObject(host.folderItemClass());
  setPath(object, normal);
  return Value::adopt(host.ledger(), HandleKind::Object, object);
}

std::optional<std::string> folderItemPath(const Host &host, const void *item) {
  if (!isFolderItem(host, item)) return std::nullopt;
  const FolderItemData *data = dataOf(item);
  return std::string(data->path, data->length);
}

std::optional<Value> folderItemProperty(Host &host, ObjectRecord *object, const char *name) {
  if (name == nullptr || !isFolderItem(host, object)) return std::nullopt;
  const FolderItemData *data = dataOf(object);
  std::string_view path(data->path, data->length);
  std::string_view leaf = leafOf(path);
  if (equalsIgnoreCase(name, "Name")) {
    if (host.spendPlannedFailure(Failure::FolderItemName)) return std::nullopt;
    return host.string(leaf, isUTF8(leaf) ? kEncodingUTF8 : kEncodingNone);
  }
  if (equalsIgnoreCase(name, "DisplayName")) {
    if (host.spendPlannedFailure(Failure::FolderItemDisplayName)) return std::nullopt;
    // The root has no name to show, so that a display path joined with "/" is the POSIX path.
    if (path == "/") return Value();
    return host.string(displayableUTF8(leaf), kEncodingUTF8);
  }
  if (equalsIgnoreCase(name, "Parent")) {
    if (host.spendPlannedFailure(Failure::FolderItemParent)) return std::nullopt;
    if (path == "/") return Value();
    size_t slash = path.rfind('/');
    return makeFolderItem(host, slash == 0 ? std::string_view("/") : path.substr(0, slash));
  }
  return std::nullopt;
}

}  // namespace zkthost
