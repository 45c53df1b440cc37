#include "host/plugin_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zkthost {
namespace {

// The kernel copies between address spaces page by page and answers EFAULT for a page that is not
// mapped (or not writable, for a write), where a plain access would raise SIGSEGV. Our own process
// is always ours to read.
bool transfer(const void *address, void *local, std::size_t size, bool write) {
  if (size == 0) return true;
  struct iovec mine = {local, size};
  struct iovec theirs = {const_cast<void *>(address), size};
  ssize_t done = write ? process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0)
                       : process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0);
  return done == ssize_t(size);
}

std::size_t pageSize() {
  static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

bool readPluginMemory(const void *address, void *out, std::size_t size) {
  if (address == nullptr) return false;
  std::vector<unsigned char> copy(size);
  if (!transfer(address, copy.data(), size, false)) return false;
  if (size != 0) memcpy(out, copy.data(), size);
  return true;
}

bool writePluginMemory(void *address, const void *bytes, std::size_t size) {
  if (address == nullptr) return false;
  // A write that fails part-way would leave some bytes written: the pages are tried first by
  // writing back what they hold.
  std::vector<unsigned char> held(size);
  if (!transfer(address, held.data(), size, false) || !transfer(address, held.data(), size, true)) return false;
  return transfer(address, const_cast<void *>(bytes), size, true);
}

std::optional<std::string> readPluginText(const void *address, std::size_t limit) {
  if (address == nullptr) return std::nullopt;
  std::string text;
  auto at = reinterpret_cast<uintptr_t>(address);
  // A page at a time, so that a text ending just before an unmapped page is still read.
  while (text.size() <= limit) {
    std::size_t chunk = pageSize() - at % pageSize();
    if (chunk > limit + 1 - text.size()) chunk = limit + 1 - text.size();
    char buffer[4096 * 4];
    if (chunk > sizeof buffer) chunk = sizeof buffer;
    if (!transfer(reinterpret_cast<const void *>(at), buffer, chunk, false)) return std::nullopt;
    if (const void *end = memchr(buffer, '\0', chunk)) {
      text.append(buffer, std::size_t(static_cast<const char *>(end) - buffer));
      return text;
    }
    text.append(buffer, chunk);
    at += chunk;
  }
  return std::nullopt;
}

bool inExecutableMapping(const void *address) {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  auto wanted = uintptr_t(address);
  bool executable = false;
  char line[4096 + 128];
  while (fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t low = 0, high = 0;
    char perms[5] = {};
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &low, &high, perms) == 3 && wanted >= low && wanted < high) {
      executable = perms[2] == 'x';
      break;
    }
    // A line longer than the buffer: skip the rest of it.
    while (strchr(line, '\n') == nullptr && fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  fclose(maps);
  return executable;
}

}  // namespace zkthost
