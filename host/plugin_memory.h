// Reads and writes of memory the plug-in owns that cannot fault: the plug-in may have unmapped or
// freed what it once registered, and the host, as its judge, must notice rather than crash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zkthost {

// Copies `size` bytes at `address` into `out`; false, with `out` untouched, when any of them
// cannot be read.
bool readPluginMemory(const void *address, void *out, std::size_t size);

// Writes `size` bytes at `address`; false, with nothing written, when they are not all writable.
bool writePluginMemory(void *address, const void *bytes, std::size_t size);

// The zero-terminated text at `address`; nothing when a byte of it cannot be read or no terminator
// comes within `limit` bytes.
std::optional<std::string> readPluginText(const void *address, std::size_t limit);

// Whether `address` lies in a mapping of the process that may be executed.
bool inExecutableMapping(const void *address);

}  // namespace zkthost
