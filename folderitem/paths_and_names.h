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
