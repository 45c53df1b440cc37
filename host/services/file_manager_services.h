// The host's services that turn folder items into the platform's File Manager records and back.
// They use the platform library's catalog, the same one the plug-in sees.
#pragma once

#include <cstdint>

namespace zkthost::svc {

// Fills the FSSpec of the item: its volume, its folder's node ID and its leaf in Mac Roman. An
// item that does not exist gets one too when its folder exists and its leaf fits the record.
int REALFSSpecFromFolderItem(void *spec, void *item);
// A new folder item for the item an FSSpec names, existing or not, or nil.
void *FolderItemFromFSSpec(const void *spec);
// Without a name record: the item's own FSRef, false when it does not exist. With one: the
// FSRef of the item's folder and the item's name, false when the folder does not exist.
int REALFSRefFromFolderItem(void *item, void *ref, void *name);
// A new folder item for the named item inside the folder the FSRef designates, or nil.
void *REALFolderItemFromParentFSRef(const void *parentRef, const void *name);

}  // namespace zkthost::svc
