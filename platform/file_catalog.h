// Inside the platform library only: the process-wide catalog behind FSRefs. Each
// absolute path gets one catalog id for the life of the process; an FSRef carries a
// mark and that id, so equal paths give byte-identical FSRefs.
#ifndef ZKT_PLATFORM_FILE_CATALOG_H
#define ZKT_PLATFORM_FILE_CATALOG_H

#include <optional>
#include <string>

#include "platform/files.h"

namespace zkt::catalog {

// The canonical absolute form of path (symbolic links resolved), or the File Manager
// error explaining why there is none.
struct Resolved {
  OSStatus status;
  std::string path;
  bool isDirectory;
};
Resolved Resolve(const std::string &path);

// Fills ref for an absolute canonical path, adding the path to the catalog if needed.
void MakeRef(const std::string &canonicalPath, FSRef *ref);

// The path ref stands for; nullopt when ref was not issued by the catalog.
std::optional<std::string> PathOf(const FSRef *ref);

}  // namespace zkt::catalog

#endif
