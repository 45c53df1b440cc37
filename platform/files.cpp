#include "platform/files.h"

#include <cstring>

#include "platform/file_catalog.h"

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  const zkt::catalog::Resolved resolved =
      zkt::catalog::Resolve(reinterpret_cast<const char *>(path));
  if (resolved.status != noErr) return resolved.status;
  zkt::catalog::MakeRef(resolved.path, ref);
  if (isDirectory != nullptr) *isDirectory = resolved.isDirectory;
  return noErr;
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) return paramErr;
  const std::optional<std::string> found = zkt::catalog::PathOf(ref);
  if (!found) return nsvErr;
  if (found->size() >= maxPathSize) return paramErr;
  std::memcpy(path, found->c_str(), found->size() + 1);
  return noErr;
}
