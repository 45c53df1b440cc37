/*
 * Copies a module into a fresh temporary file through raw descriptors that close themselves on
 * every return. The destructor unlinks whatever file make created, so the path is usable only
 * while the ModuleCopy lives.
 */
#include "host/module_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zkthost {
namespace {

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    // An interrupted write took no bytes, so the same range is tried again; a short write advances
    // past what was taken.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace

ModuleCopy::~ModuleCopy() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool ModuleCopy::make(const std::string &source, long long size, std::string *error) {
  auto failWith = [&](std::string message) {
    *error = std::move(message) + ": " + strerror(errno);
    return false;
  };
  Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failWith("cannot read " + source);
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "zkt_plugin-XXXXXX.so").string();
  // mkstemps fills in the X's in place and needs the 3 to keep the ".so" ending.
  Descriptor out(mkstemps(path.data(), 3));
  if (out.get() < 0) return failWith("cannot make a private copy of the plug-in");
  // Recorded before any byte is copied, so a copy that fails midway is still unlinked by the
  // destructor.
  path_ = path;
  char buffer[1 << 16];
  // The size was read before; a file that grows meanwhile is copied no further than that.
  for (long long left = size; left > 0;) {
    // A size of 100000 is read as 65536 bytes, then at most 34464.
    size_t want = left < static_cast<long long>(sizeof buffer) ? size_t(left) : sizeof buffer;
    ssize_t n = read(in.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("cannot read " + source);
    if (n == 0) {
      // End of file leaves errno unset, and failWith reads it for the message.
      errno = EIO;
      return failWith(source + " ended early");
    }
    if (!writeAll(out.get(), buffer, size_t(n))) return failWith("cannot write the private copy of the plug-in");
    left -= n;
  }
  return true;
}

}  // namespace zkthost
