#include "host/plugin_memory.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zkthost {
namespace {

// The process's own id, asked of the system once and again in a child after a fork: registering
// a plug-in reads its records some hundreds of times, and a system call more for each read is a
// measurable part of a short command's start.
pid_t gSelf = 0;

pid_t self() {
  static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { gSelf = getpid(); });
    gSelf = getpid();
    return true;
  }();
  (void)watched;
  return gSelf;
}

// The kernel copies between address spaces page by page and answers EFAULT for a page that is not
// mapped (or not writable, for a write), where a plain access would raise SIGSEGV. Our own process
// is always ours to read.
bool transfer(const void *address, void *local, std::size_t size, bool write) {
  if (size == 0) return true;
  struct iovec mine = {local, size};
  struct iovec theirs = {const_cast<void *>(address), size};
  ssize_t done = write ? process_vm_writev(self(), &mine, 1, &theirs, 1, 0)
                       : process_vm_readv(self(), &mine, 1, &theirs, 1, 0);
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
  // Never past the end of a page, so that a text ending just before an unmapped page is still
  // read, and a few hundred bytes at a time, which holds the whole of most texts without copying
  // the rest of their page.
  while (text.size() <= limit) {
    char buffer[512];
    std::size_t chunk = std::min({pageSize() - at % pageSize(), sizeof buffer, limit + 1 - text.size()});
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
