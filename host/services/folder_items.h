// The host's FolderItem: an object standing for an absolute path, existing or not, normalised
// lexically when it is made. Its "Name", "DisplayName" and "Parent" are answered from the path
// through the host's ordinary property services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace zkthost {

// The absolute form of `path` without "." and ".." components and without doubled or trailing
// slashes; a relative path is taken against the working directory. Symbolic links are kept.
std::string normalisedPath(std::string_view path);

// Gives the built-in FolderItem class room for its path and the destructor that frees it; the
// host calls it once, on the class it registers.
void setUpFolderItemClass(ClassInfo *cls);

// A new folder item for `path` (normalised first unless it is normal already), holding one
// reference for the caller; nil when the host has no memory for it.
Value makeFolderItem(Host &host, std::string_view path);
// The same for a path known to be normal already (a folder the file catalog gives and a leaf
// checked to name one entry of it), which is not looked over again.
Value makeFolderItemOfNormalPath(Host &host, std::string_view path);

// The last component of a normal path ("/" for the root) and the folder above it ("/" for the
// root and its children).
std::string_view leafOf(std::string_view path);
std::string_view parentOf(std::string_view path);

// The path of a live folder item; nothing for nil or any other handle.
std::optional<std::string> folderItemPath(const Host &host, const void *item);

// The same path without a copy, valid while the item lives. Its bytes are followed by a zero
// unless the item shares a longer path's bytes (a parent made from its child): `zeroEnded` tells
// whether `path.data()` may go where a C string is asked for.
struct FolderItemPathView {
  std::string_view path;
  bool zeroEnded;
};
std::optional<FolderItemPathView> folderItemPathView(const Host &host, const void *item);
// The same for an object already known to be live (a checked argument of a service).
std::optional<FolderItemPathView> folderItemPathView(const Host &host, const ObjectRecord *object);

// The value of a folder item's "Name", "DisplayName" or "Parent"; nothing when `object` is not
// a folder item or has no property of that name, or when a test made the read fail.
std::optional<Value> folderItemProperty(Host &host, ObjectRecord *object, const char *name);

// The leaf's bytes as a UTF-8 text in which each byte that is not part of well-formed UTF-8
// stands as U+FFFD.
std::string displayableUTF8(std::string_view bytes);

}  // namespace zkthost
