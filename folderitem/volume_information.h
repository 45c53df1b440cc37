// FolderItem methods that ask the platform about the volume holding an item (its UUID, size
// and free space) and whether the item's forks are open for writing elsewhere.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

REALstring getVolumeUUIDZKT(REALfolderItem item);

// Bytes, or units of 1024 bytes; -1 when the volume cannot be asked, 0 for a nil item.
int64_t GetVolumeSizeKB(REALfolderItem item);
int64_t GetVolumeSize(REALfolderItem item);
int64_t GetVolumeFreeKB(REALfolderItem item);
int64_t GetVolumeFree(REALfolderItem item);

// True when an exclusive open of the fork is refused because it is open elsewhere.
bool FileDataForkOpenReadWrite(REALfolderItem item);
bool FileResourceForkOpenReadWrite(REALfolderItem item);
