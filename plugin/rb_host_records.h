// The host's string and array records, read word by word where an older host offers no service
// for the same information. Only the words named here are relied on.
#pragma once

#include <cstdint>

#include "plugin/rb_handles.h"

// A string record: word 2 holds the address of the storage, whose text begins one byte after
// it; word 4 holds the text's length in bytes.
inline const char *REALstringRecordText(REALstring string) {
  auto words = reinterpret_cast<const uintptr_t *>(string);
  return reinterpret_cast<const char *>(words[1]) + 1;
}
inline uint32_t REALstringRecordLength(REALstring string) {
  auto words = reinterpret_cast<const uintptr_t *>(string);
  return uint32_t(words[3]);
}

// An array record: word 3 holds the address of the element table, one handle per element.
inline REALobject *REALarrayElements(REALarray array) {
  auto words = reinterpret_cast<const uintptr_t *>(array);
  return reinterpret_cast<REALobject *>(words[2]);
}
