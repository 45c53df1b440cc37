// The FolderItem methods that work on names and paths (the display path, the name split at its
// last dot) and the conversions from a folder item to a file URL and a POSIX path that the other
// folder-item methods use.
#pragma once

#include "plugin/host_services.h"
#include "platform/cf_url.h"
#include "text/string_building.h"
#include "text/text_views.h"

// The item's display name and those of its ancestors, outermost first, joined by `delimiter`.
REALstring DisplayPathZKT(REALfolderItem item, REALstring delimiter);
// Appends each ancestor's display name followed by the delimiter, outermost ancestor first.
void WalkPath(AsciiStringHandle &buffer, REALfolderItem item, rbText &delimiter);

// The bytes of the name after its last dot, and before it; nil when there are none.
REALstring NameExtensionZKT(REALfolderItem item);
REALstring NameWithoutExtensionZKT(REALfolderItem item);

// A new file URL for the item (the caller releases it), also for an item that does not exist
// yet but whose folder does; null when there is none.
CFURLRef MakeCFURLfromFolderItem(REALfolderItem item);
// The item's POSIX path as a new platform string (the caller releases it), or null. The part of
// the path that exists keeps its spelling on disk; the leaf of an item that does not exist yet
// is in Unicode canonical decomposition.
CFStringRef CopyNormalizedPath(REALfolderItem item);
// The same path as a new zero-terminated UTF-8 buffer (freed with FreeMemoryNow), or null.
char *UnixFilePath(REALfolderItem item);

// Holds one folder item for the length of a call and works out its POSIX path once.
class rbPath {
 public:
  explicit rbPath(REALfolderItem item);
  ~rbPath();
  rbPath(const rbPath &) = delete;
  rbPath &operator=(const rbPath &) = delete;

  // The path, owned by this object, or null; a failed attempt is made again next time.
  const char *GetUnixPath();

 private:
  REALfolderItem item;
  char *unixPath;
};
