#include "host/plugin_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zkthost {
namespace {

// The process's own id, asked of the system once and again in a child after a fork: a system
// call more for each read would be a measurable part of a short command's start.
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

// How the copies are made: not yet known, by the kernel's cross-process copy, or through a pipe.
std::atomic<MemoryCopyWay> gWay{MemoryCopyWay::kUnknown};

// A pipe of this process's own, both ends non-blocking, opened at the first pipe copy. A child
// made by fork opens its own, since the parent's would carry both processes' bytes; the lock is
// held across the fork so that no copy is half-way through it then.
pthread_mutex_t gPipeLock = PTHREAD_MUTEX_INITIALIZER;
int gPipe[2] = {-1, -1};

void closePipe() {
  for (int &fd : gPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool openPipe() {
  static const bool watched = [] {
    pthread_atfork([] { pthread_mutex_lock(&gPipeLock); }, [] { pthread_mutex_unlock(&gPipeLock); },
                   [] {
                     closePipe();
                     pthread_mutex_unlock(&gPipeLock);
                   });
    return true;
  }();
  (void)watched;
  return gPipe[0] >= 0 || pipe2(gPipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

// The pipe's reads and writes are the system's own calls, not the C library's functions: a
// program may put its own read in front of the library's (a test of the console does), and the
// address sanitizer checks the bytes a write is given, which here are the plug-in's page with
// whatever the sanitizer's own bookkeeping says of them. The kernel's copy is checked by neither.
ssize_t pipeWrite(const void *from, size_t size) {
  ssize_t n;
  do n = ssize_t(syscall(SYS_write, gPipe[1], from, size));
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t pipeRead(void *to, size_t size) {
  ssize_t n;
  do n = ssize_t(syscall(SYS_read, gPipe[0], to, size));
  while (n < 0 && errno == EINTR);
  return n;
}

// What a failed read left in the pipe, so that the next copy starts from an empty one.
void drainPipe() {
  unsigned char scratch[256];
  while (pipeRead(scratch, sizeof scratch) > 0) {
  }
}

// Copies up to `size` bytes from `from` to `to` through the pipe: the kernel (or an emulator
// standing in for it) answers EFAULT for a write from a page that cannot be read and for a read
// into a page that cannot be written, where a plain access would raise SIGSEGV. Each step stays
// on one page of `plugin` and within PIPE_BUF, so it is written whole or not at all and fits the
// empty pipe; an emulator checks the whole buffer of a call before copying any of it. The answer
// is how many bytes were copied, in order, before the first that could not be.
size_t pipeCopy(const unsigned char *from, unsigned char *to, size_t size, uintptr_t plugin) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t done = 0;
  while (done < size) {
    const size_t step = std::min({size - done, page - (plugin + done) % page, size_t(PIPE_BUF)});
    const ssize_t in = pipeWrite(from + done, step);
    if (in <= 0) return done;
    const ssize_t out = pipeRead(to + done, size_t(in));
    if (out != in) {
      drainPipe();
      return done + size_t(std::max<ssize_t>(out, 0));
    }
    done += size_t(in);
  }
  return done;
}

size_t pipeTransfer(const iovec *local, const iovec *remote, size_t count, bool write) {
  pthread_mutex_lock(&gPipeLock);
  size_t done = 0;
  if (openPipe()) {
    for (size_t i = 0; i < count; ++i) {
      auto *mine = static_cast<unsigned char *>(local[i].iov_base);
      auto *theirs = static_cast<unsigned char *>(remote[i].iov_base);
      const size_t size = std::min(local[i].iov_len, remote[i].iov_len);
      const size_t n = write ? pipeCopy(mine, theirs, size, uintptr_t(theirs)) : pipeCopy(theirs, mine, size, uintptr_t(theirs));
      done += n;
      if (n < size || local[i].iov_len != remote[i].iov_len) break;
    }
  }
  pthread_mutex_unlock(&gPipeLock);
  return done;
}

// The kernel copies between address spaces page by page and answers EFAULT for a page that is not
// mapped (or not writable, for a write), where a plain access would raise SIGSEGV. Our own process
// is always ours to read. Where the kernel has no such copy (ENOSYS: user-mode emulators have
// none), the pipe copies in its place from then on. The answer is how many bytes were copied, in
// order, before the first page that could not be.
size_t transfer(const iovec *local, const iovec *remote, size_t count, bool write) {
  if (gWay.load(std::memory_order_relaxed) != MemoryCopyWay::kPipe) {
    ssize_t done = write ? process_vm_writev(self(), local, count, remote, count, 0)
                         : process_vm_readv(self(), local, count, remote, count, 0);
    if (done >= 0 || errno != ENOSYS) {
      if (done >= 0) {
        MemoryCopyWay unknown = MemoryCopyWay::kUnknown;
        gWay.compare_exchange_strong(unknown, MemoryCopyWay::kKernel, std::memory_order_relaxed);
      }
      return done < 0 ? 0 : size_t(done);
    }
    gWay.store(MemoryCopyWay::kPipe, std::memory_order_relaxed);
  }
  return pipeTransfer(local, remote, count, write);
}

bool transferAll(const void *address, void *local, size_t size, bool write) {
  if (size == 0) return true;
  iovec mine = {local, size};
  iovec theirs = {const_cast<void *>(address), size};
  return transfer(&mine, &theirs, 1, write) == size;
}

size_t pageSize() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t pageOf(uintptr_t address) { return address - address % pageSize(); }

// The last byte of `size` bytes at `address`, or false when they would wrap around the end of
// the address space.
bool lastByte(const void *address, size_t size, uintptr_t *last) {
  auto first = uintptr_t(address);
  if (size == 0 || size - 1 > UINTPTR_MAX - first) return false;
  *last = first + (size - 1);
  return true;
}

}  // namespace

MemoryCopyWay memoryCopyWay() { return gWay.load(std::memory_order_relaxed); }

void useMemoryCopyWay(MemoryCopyWay way) { gWay.store(way, std::memory_order_relaxed); }

// The list of recent pages and the look's own list of likely ones trade places, here and when the
// look ends, so that a series of looks lists its pages without allocating.
PluginPages::PluginPages(std::vector<uintptr_t> *recent) : recent_(recent) {
  pages_.reserve(4);
  if (recent_ != nullptr) likely_.swap(*recent_);
}

PluginPages::~PluginPages() {
  if (recent_ == nullptr) return;
  recent_->swap(likely_);
  recent_->clear();
  for (const Page &p : pages_)
    if (p.asked && p.bytes != nullptr) recent_->push_back(p.start);
}

void PluginPages::expect(const void *address, size_t size) {
  uintptr_t last;
  if (address == nullptr || !lastByte(address, std::max<size_t>(size, 1), &last)) return;
  for (uintptr_t start = pageOf(uintptr_t(address));; start += pageSize()) {
    if (std::find(likely_.begin(), likely_.end(), start) == likely_.end()) likely_.push_back(start);
    if (start == pageOf(last)) break;
  }
}

PluginPages::Page *PluginPages::find(uintptr_t start) {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->start == start) return &*it;
  return nullptr;
}

void PluginPages::fetch(const std::vector<uintptr_t> &starts, size_t required) {
  const size_t page = pageSize();
  // In as few calls as the batches take. After a page that cannot be read, each of the rest of
  // the required pages on its own, so that every page's answer is its own; likely pages after
  // such a page are left for a later look to ask for.
  constexpr size_t kBatch = 16;
  size_t next = 0;
  while (next < starts.size()) {
    const size_t batch = std::min(starts.size() - next, kBatch);
    std::unique_ptr<unsigned char[]> bytes[kBatch];
    iovec mine[kBatch], theirs[kBatch];
    for (size_t i = 0; i < batch; ++i) {
      bytes[i] = std::make_unique_for_overwrite<unsigned char[]>(page);
      mine[i] = {bytes[i].get(), page};
      theirs[i] = {reinterpret_cast<void *>(starts[next + i]), page};
    }
    const size_t whole = transfer(mine, theirs, batch, false) / page;
    for (size_t i = 0; i < whole; ++i) pages_.push_back({starts[next + i], std::move(bytes[i])});
    if (whole == batch) {
      next += batch;
    } else if (next + whole < required) {
      const bool readable = transfer(&mine[whole], &theirs[whole], 1, false) == page;
      pages_.push_back({starts[next + whole], readable ? std::move(bytes[whole]) : nullptr});
      next += whole + 1;
    } else {
      return;
    }
  }
}

bool PluginPages::span(uintptr_t first, uintptr_t last) {
  const size_t page = pageSize();
  // Most reads lie on one page this look holds already.
  if (pageOf(first) == pageOf(last)) {
    if (Page *p = find(pageOf(first))) {
      p->asked = true;
      return p->bytes != nullptr;
    }
  }
  starts_.clear();
  for (uintptr_t start = pageOf(first);; start += page) {
    if (find(start) == nullptr) starts_.push_back(start);
    if (start == pageOf(last)) break;
  }
  if (!starts_.empty()) {
    const size_t required = starts_.size();
    for (uintptr_t start : likely_)
      if (find(start) == nullptr && std::find(starts_.begin(), starts_.end(), start) == starts_.end())
        starts_.push_back(start);
    likely_.clear();
    fetch(starts_, required);
  }
  bool readable = true;
  for (uintptr_t start = pageOf(first);; start += page) {
    Page *p = find(start);
    p->asked = true;
    readable = readable && p->bytes != nullptr;
    if (start == pageOf(last)) break;
  }
  return readable;
}

bool PluginPages::read(const void *address, void *out, size_t size) {
  if (address == nullptr) return false;
  if (size == 0) return true;
  uintptr_t last;
  if (!lastByte(address, size, &last) || !span(uintptr_t(address), last)) return false;
  const size_t page = pageSize();
  auto at = uintptr_t(address);
  auto *to = static_cast<unsigned char *>(out);
  while (size > 0) {
    const size_t offset = at % page, n = std::min(page - offset, size);
    memcpy(to, find(pageOf(at))->bytes.get() + offset, n);
    to += n;
    at += n;
    size -= n;
  }
  return true;
}

std::optional<std::string> PluginPages::text(const void *address, size_t limit) {
  if (address == nullptr) return std::nullopt;
  const size_t page = pageSize();
  std::string out;
  auto at = uintptr_t(address);
  while (out.size() <= limit) {
    if (!span(at, at)) return std::nullopt;
    const auto *from = reinterpret_cast<const char *>(find(pageOf(at))->bytes.get()) + at % page;
    const size_t n = std::min(page - at % page, limit + 1 - out.size());
    if (const void *end = memchr(from, '\0', n)) {
      out.append(from, size_t(static_cast<const char *>(end) - from));
      return out;
    }
    out.append(from, n);
    if (n > UINTPTR_MAX - at) return std::nullopt;
    at += n;
  }
  return std::nullopt;
}

std::optional<size_t> PluginPages::textLength(const void *address, size_t limit) {
  if (address == nullptr) return std::nullopt;
  const size_t page = pageSize();
  std::vector<char> bytes(page);
  auto at = uintptr_t(address);
  size_t length = 0;
  while (length < limit) {
    const size_t n = std::min(page - at % page, limit - length);
    if (!transferAll(reinterpret_cast<const void *>(at), bytes.data(), n, false)) return std::nullopt;
    if (const void *end = memchr(bytes.data(), '\0', n)) return length + size_t(static_cast<const char *>(end) - bytes.data());
    length += n;
    if (n > UINTPTR_MAX - at) return std::nullopt;
    at += n;
  }
  return limit;
}

bool PluginPages::write(void *address, const void *bytes, size_t size) {
  if (address == nullptr) return false;
  if (size == 0) return true;
  uintptr_t last;
  std::vector<unsigned char> held(size);
  if (!lastByte(address, size, &last) || !read(address, held.data(), size)) return false;
  // A page either takes a write whole or refuses it; across pages, a write that fails part-way
  // would leave some bytes written, so they are tried first by writing back what they hold.
  if (pageOf(uintptr_t(address)) != pageOf(last) && !transferAll(address, held.data(), size, true)) return false;
  if (!transferAll(address, const_cast<void *>(bytes), size, true)) return false;
  const size_t page = pageSize();
  auto at = uintptr_t(address);
  const auto *from = static_cast<const unsigned char *>(bytes);
  while (size > 0) {
    const size_t offset = at % page, n = std::min(page - offset, size);
    memcpy(find(pageOf(at))->bytes.get() + offset, from, n);
    from += n;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace zkthost
