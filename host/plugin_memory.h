// Reads and writes of memory the plug-in owns that cannot fault: the plug-in may have unmapped or
// freed what it once registered, and the host, as its judge, must notice rather than crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zkthost {

// How reads and writes of the plug-in's memory are copied: by the kernel's copy between address
// spaces (process_vm_readv and process_vm_writev), or, where the system has none (user-mode
// emulators answer ENOSYS), through a pipe, whose writes and reads answer EFAULT for a page that
// cannot be read or written. The first copy finds out which; until then the way is unknown.
enum class MemoryCopyWay { kUnknown, kKernel, kPipe };
MemoryCopyWay memoryCopyWay();
// Makes every later copy go the given way (kUnknown: find out again), so that the pipe's copies
// can be tested where the kernel's work.
void useMemoryCopyWay(MemoryCopyWay way);

// The plug-in's memory as one look at it sees it: each page is copied from the plug-in once and
// every read of the look is served from the copy. A look lasts while the plug-in does not run
// (one registration, one check of the records), so the copy cannot go stale; a table and the
// texts it names then cost a few system calls instead of one for each record and text.
class PluginPages {
 public:
  // `recent`, when given, holds the pages the last look like this one read: the records and texts
  // of one plug-in lie together on a few pages, so they are fetched along with the first pages
  // this look must read, and the pages this look reads are left there for the next.
  explicit PluginPages(std::vector<uintptr_t> *recent = nullptr);
  ~PluginPages();
  PluginPages(const PluginPages &) = delete;
  PluginPages &operator=(const PluginPages &) = delete;

  // Copies `size` bytes at `address` into `out`; false, with `out` untouched, when any of them
  // cannot be read.
  bool read(const void *address, void *out, std::size_t size);

  // The zero-terminated text at `address`; nothing when a byte of it cannot be read or no
  // terminator comes within `limit` bytes.
  std::optional<std::string> text(const void *address, std::size_t limit);

  // The length of the zero-terminated text at `address`, read from the plug-in a page at a time
  // and not kept; `limit` when no terminator comes within `limit` bytes, nothing when a byte
  // before the terminator cannot be read. For saying how long a text too long to take is.
  std::optional<std::size_t> textLength(const void *address, std::size_t limit);

  // Writes `size` bytes at `address` and keeps the copy in step; false, with nothing written,
  // when they are not all writable.
  bool write(void *address, const void *bytes, std::size_t size);

  // Names bytes that later reads of this look will ask for, so that their pages are fetched
  // together with the next pages it must read.
  void expect(const void *address, std::size_t size);

 private:
  struct Page {
    uintptr_t start;
    std::unique_ptr<unsigned char[]> bytes;  // null: the page cannot be read
    bool asked = false;                      // a read of this look asked for it
  };
  // Copies the pages from `first` to `last` that this look does not hold yet; false when one
  // of them cannot be read.
  bool span(uintptr_t first, uintptr_t last);
  // Copies the pages at `starts`, of which the first `required` are asked for and the rest likely.
  void fetch(const std::vector<uintptr_t> &starts, std::size_t required);
  Page *find(uintptr_t start);

  std::vector<Page> pages_;
  std::vector<uintptr_t> *recent_;
  std::vector<uintptr_t> likely_;
  std::vector<uintptr_t> starts_;  // the pages one read has to fetch, kept for the next
};

}  // namespace zkthost
