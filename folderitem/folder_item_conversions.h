// Conversions between folder items and the platform's FSSpec and FSRef records, handed across
// as memory blocks holding exactly one record, and making a folder the working directory.
#pragma once

#include "plugin/host_services.h"
#include "platform/files.h"

bool rbchdir(REALfolderItem path);

// FSSpecZKT, FSRefZKT and FSRefNameZKT: the item's record as a new memory block, or nil.
REALmemoryBlock getFSSpec(REALfolderItem item);
REALmemoryBlock getFSRef(REALfolderItem item);
// With a name in the variable: the folder's FSRef, and the item's name stored in the variable.
REALmemoryBlock getFSRef2(REALfolderItem item, REALstring *name);

// NewFolderItemFSSpecZKT, NewFolderItemFSRefZKT and NewFolderItemFSRefNameZKT.
REALfolderItem NewFolderItemFSSpec(REALmemoryBlock fsspec);
REALfolderItem NewFolderItemFSRef(REALmemoryBlock fsref);
REALfolderItem NewFolderItemFSRef2(REALmemoryBlock fsref, REALstring name);

// A new folder item for the item the FSRef designates, made from its folder and Unicode name
// where it has a folder, else from its FSSpec; nil when neither can be had.
REALfolderItem REALFolderItemFromFSRef(const FSRef *ref);
