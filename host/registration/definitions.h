// The records a plug-in registers, as the host reads them: runs of machine words in a fixed order.
#pragma once

#include <cstdint>

namespace zkthost {

struct MethodRecord {
  void *function;
  intptr_t reserved;
  const char *declaration;
  intptr_t flags;
};

struct PropertyRecord {
  intptr_t reserved;
  const char *name;
  const char *type;
  intptr_t flags;
  void *getter;   // -1: the host reads the field itself
  void *setter;   // -1: the host writes the field itself; null: read-only
  intptr_t param; // the field's offset in the instance data
  intptr_t reserved2[3];
};

struct ClassRecord {
  intptr_t version;
  const char *name;
  intptr_t reserved3;
  intptr_t dataSize;
  intptr_t dataOffset;  // written by the host
  void *constructor;
  void *destructor;
  const PropertyRecord *properties;
  intptr_t propertyCount;
  const MethodRecord *methods;
  intptr_t methodCount;
  intptr_t reserved12[9];
  intptr_t flags;
  intptr_t reserved22[2];
  const MethodRecord *sharedMethods;
  intptr_t sharedMethodCount;
};

static_assert(sizeof(ClassRecord) == 25 * sizeof(void *));
static_assert(sizeof(MethodRecord) == 4 * sizeof(void *));
static_assert(sizeof(PropertyRecord) == 10 * sizeof(void *));

inline void *const kDirectAccess = reinterpret_cast<void *>(intptr_t(-1));

// What the string-data service fills.
struct StringDataRecord {
  const void *data;
  uint32_t length;
  uint32_t encoding;
};

}  // namespace zkthost
