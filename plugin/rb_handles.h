// The host's handles as the plug-in sees them: opaque, reference-counted by the host. The
// plug-in never looks inside them, except where a reading route of an older host reads a
// string or array record word by word (rb_host_records.h).
#pragma once

#include <cstdint>

struct REALstringStruct;
struct REALobjectStruct;
struct REALfolderItemStruct;
struct REALmemoryBlockStruct;
struct REALarrayStruct;
struct REALclassRefStruct;

using REALstring = REALstringStruct *;        // nil is the empty string
using REALobject = REALobjectStruct *;        // a variant arrives as an object handle too
using REALfolderItem = REALfolderItemStruct *;
using REALmemoryBlock = REALmemoryBlockStruct *;
using REALarray = REALarrayStruct *;
using REALclassRef = REALclassRefStruct *;

// Who filled a string-data record, and so who gives back what it holds.
enum class REALstringDataFiller : uint32_t { none = 0, host, plugin };

// What the host's string-data service fills: the text (followed by at least one zero byte),
// its length in bytes and its encoding. The caller owns the record and disposes of it. The host
// sees only the first three fields; `filledBy` is the plug-in's own note, set by
// REALGetStringData, because a record the host filled and one the plug-in's fallback filled are
// given back in different ways.
struct REALstringData {
  const void *data;
  uint32_t length;
  uint32_t encoding;
  REALstringDataFiller filledBy;
};

// The host's element-type number of a new array.
using REALArrayType = int32_t;
inline constexpr REALArrayType kREALArrayTypeString = 3;

// The function the host's resolver gives for a service name, and the resolver itself.
using REALentryPoint = void *;
using REALResolver = REALentryPoint (*)(const char *name);
