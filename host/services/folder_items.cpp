#include "host/services/folder_items.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/services/encodings.h"
#include "host/services/service_support.h"
#include "platform/utf8.h"

namespace zkthost {
namespace {

// A path's bytes, shared by a folder item and the parents made from it: a parent's path is a
// prefix of its child's, so making one copies nothing, and a walk up a deep path stays linear.
struct PathBuffer {
  size_t refs;
  size_t room;   // bytes of text, the path's zero included
  char text[1];  // as long as the path
};

// What a folder item keeps in its instance data: its path, the first `length` bytes of a
// buffer it holds a reference to. The plug-in can write the instance data, so the ledger keeps
// both words as the host's own (Ledger::keepHostWords), and the host reads them from there.
struct FolderItemData {
  PathBuffer *buffer;
  size_t length;
};
static_assert(sizeof(FolderItemData) == 2 * sizeof(uintptr_t));
constexpr const char *kPathWordNames[2] = {"path address", "path length"};

// The path the next folder item is made for, set around its construction so that the
// constructor does not look up the working directory only to have it replaced: bytes to copy,
// or a buffer to share (a parent's path is a prefix of its child's).
struct PendingPath {
  std::string_view copy;
  PathBuffer *share;
  size_t length;
};
thread_local const PendingPath *tPending = nullptr;

// The item's path as the host keeps it; no buffer for an object of another class.
FolderItemData pathOf(const Host &host, const void *object) {
  const ObjectWords *w = host.objectWords(object);
  if (w == nullptr || w->hostWordNames == nullptr) return FolderItemData{nullptr, 0};
  return FolderItemData{reinterpret_cast<PathBuffer *>(w->hostWords[0]), size_t(w->hostWords[1])};
}

void keepPath(Host &host, void *object, PathBuffer *buffer, size_t length) {
  host.ledger().keepHostWords(static_cast<ObjectRecord *>(object), kPathWordNames, reinterpret_cast<uintptr_t>(buffer),
                              uintptr_t(length));
}

std::string workingDirectory() {
  char fixed[PATH_MAX];
  if (getcwd(fixed, sizeof fixed) != nullptr) return fixed;
  std::vector<char> buffer(sizeof fixed);
  while (errno == ERANGE) {
    buffer.resize(buffer.size() * 2);
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
  }
  return "/";
}

// The last buffer a folder item of this thread gave up, kept for the next one made: script code
// that makes a folder item, uses it and drops it again and again (a record turned into an item)
// then takes no allocation each time. Buffers are made in steps of kBufferStep so that one fits
// paths of about the same length; none above kSpareRoomMax is kept.
//
// Folder items may be dropped after the thread's own objects are destroyed (by the destructor of
// another thread-local object, or by the host at exit on the main thread), so the spare and its
// state are plain words, which live as long as the thread's storage; only the object that frees
// the spare when the thread ends has a destructor, and nothing reads it.
constexpr size_t kBufferStep = 64, kSpareRoomMax = PATH_MAX;
thread_local PathBuffer *tSpare = nullptr;
thread_local bool tSpareClosed = false;  // once the thread ends: folder items dropped later free their buffers
struct SpareKeeper {
  ~SpareKeeper() {
    free(tSpare);
    tSpare = nullptr;
    tSpareClosed = true;
  }
};

// Sets up the freeing of the spare at the thread's end, before the first spare is kept.
void keepSpareUntilThreadEnds() {
  thread_local SpareKeeper keeper;
  (void)keeper;
}

PathBuffer *newBuffer(size_t length) {
  PathBuffer *spare = tSpare;
  if (spare != nullptr && spare->room > length) {
    tSpare = nullptr;
    return spare;
  }
  const size_t room = (length + kBufferStep) / kBufferStep * kBufferStep;
  auto *buffer = static_cast<PathBuffer *>(malloc(offsetof(PathBuffer, text) + room));
  if (buffer != nullptr) buffer->room = room;
  return buffer;
}

void release(PathBuffer *buffer) {
  if (buffer == nullptr || --buffer->refs != 0) return;
  if (!tSpareClosed && buffer->room <= kSpareRoomMax && (tSpare == nullptr || tSpare->room < buffer->room)) {
    keepSpareUntilThreadEnds();
    std::swap(buffer, tSpare);
  }
  free(buffer);
}

// Gives a new item its own copy of `path`; false when there is no memory for it.
bool setPath(Host &host, void *object, std::string_view path) {
  PathBuffer *buffer = newBuffer(path.size());
  if (buffer == nullptr) return false;
  buffer->refs = 1;
  memcpy(buffer->text, path.data(), path.size());
  buffer->text[path.size()] = '\0';
  keepPath(host, object, buffer, path.size());
  return true;
}

// A folder item made as a plain object (New FolderItem in script code) stands for the working
// directory, as the host's own folder.
void constructFolderItem(void *object) {
  Host &host = Host::current();
  const PendingPath *pending = tPending;
  tPending = nullptr;
  if (pending == nullptr) {
    setPath(host, object, workingDirectory());
  } else if (pending->share != nullptr) {
    keepPath(host, object, pending->share, pending->length);
    ++pending->share->refs;
  } else {
    setPath(host, object, pending->copy);
  }
}

// A new folder item with the pending path, nil when it cannot be made.
Value makeWith(Host &host, const PendingPath &pending) {
  tPending = &pending;
  ObjectRecord *object = host.ledger().makeObject(host.folderItemClass());
  tPending = nullptr;
  if (object == nullptr) return Value();
  Value made = Value::adopt(host.ledger(), HandleKind::Object, object);
  if (pathOf(host, object).buffer == nullptr) return Value();  // no memory for the path
  return made;
}

void destroyFolderItem(void *object) {
  Host &host = Host::current();
  release(pathOf(host, object).buffer);
  keepPath(host, object, nullptr, 0);
}

// Whether a path is already in the form normalisedPath gives: absolute, without empty, "." or
// ".." components and without a trailing slash.
bool isNormal(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Component by component, each running from after a slash to the next: none may be empty,
  // "." or "..".
  const char *const end = path.data() + path.size();
  for (const char *part = path.data() + 1; part <= end;) {
    const auto *slash = static_cast<const char *>(memchr(part, '/', size_t(end - part)));
    const char *next = slash != nullptr ? slash : end;
    const size_t length = size_t(next - part);
    if (length == 0 || (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.')))) return false;
    part = next + 1;
  }
  return true;
}

bool isFolderItem(const Host &host, const void *object) {
  return Registry::isA(host.classOf(object), host.folderItemClass());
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
    size_t n = zkt::UTF8SequenceLength(bytes, i);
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

std::string_view leafOf(std::string_view path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash);
}

Value makeFolderItem(Host &host, std::string_view path) {
  if (isNormal(path)) return makeFolderItemOfNormalPath(host, path);
  return makeFolderItemOfNormalPath(host, normalisedPath(path));
}

Value makeFolderItemOfNormalPath(Host &host, std::string_view path) {
  return makeWith(host, PendingPath{path, nullptr, 0});
}

std::optional<std::string> folderItemPath(const Host &host, const void *item) {
  auto view = folderItemPathView(host, item);
  if (!view) return std::nullopt;
  return std::string(view->path);
}

std::optional<FolderItemPathView> folderItemPathView(const Host &host, const void *item) {
  if (!isFolderItem(host, item)) return std::nullopt;
  return folderItemPathView(host, static_cast<const ObjectRecord *>(item));
}

std::optional<FolderItemPathView> folderItemPathView(const Host &host, const ObjectRecord *object) {
  if (!Registry::isA(host.classOf(object), host.folderItemClass())) return std::nullopt;
  const FolderItemData data = pathOf(host, object);
  if (data.buffer == nullptr) return std::nullopt;
  return FolderItemPathView{{data.buffer->text, data.length}, data.buffer->text[data.length] == '\0'};
}

std::optional<Value> folderItemProperty(Host &host, ObjectRecord *object, const char *name) {
  if (name == nullptr || !isFolderItem(host, object)) return std::nullopt;
  const FolderItemData data = pathOf(host, object);
  if (data.buffer == nullptr) return std::nullopt;
  std::string_view path(data.buffer->text, data.length);
  std::string_view leaf = leafOf(path);
  if (equalsIgnoreCase(name, "Name")) {
    if (plannedFailure(host, Failure::FolderItemName)) return std::nullopt;
    return host.string(leaf, zkt::IsWellFormedUTF8(leaf) ? kEncodingUTF8 : kEncodingNone);
  }
  if (equalsIgnoreCase(name, "DisplayName")) {
    if (plannedFailure(host, Failure::FolderItemDisplayName)) return std::nullopt;
    // The root has no name to show, so that a display path joined with "/" is the POSIX path.
    if (path == "/") return Value();
    return host.string(displayableUTF8(leaf), kEncodingUTF8);
  }
  if (equalsIgnoreCase(name, "Parent")) {
    if (plannedFailure(host, Failure::FolderItemParent)) return std::nullopt;
    if (path == "/") return Value();
    return makeWith(host, PendingPath{{}, data.buffer, parentOf(path).size()});
  }
  return std::nullopt;
}

}  // namespace zkthost
