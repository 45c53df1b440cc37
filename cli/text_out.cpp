// The streams zkthost prints through: the descriptors it duplicated at start, written by the host's
// own writer.
#include "cli/text_out.h"

#include <cerrno>

namespace zkthost {
namespace {

ssize_t writeStream(void *cookie, const char *bytes, size_t size) {
  const int fd = int(reinterpret_cast<intptr_t>(cookie));
  // A failed write reports nothing written, so that the stream keeps its error for the flush.
  return writeAll(fd, bytes, size) ? ssize_t(size) : -1;
}

}  // namespace

void routeStandardStreams() {
  stdout = standardOutput().stream();
  stderr = standardError().stream();
}

FILE *startingStream(int fd, int buffering) {
  FILE *stream = fopencookie(reinterpret_cast<void *>(intptr_t(fd)), "w",
                             cookie_io_functions_t{nullptr, &writeStream, nullptr, nullptr});
  if (stream == nullptr) return fd == startingErrors() ? stderr : stdout;
  setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return stream;
}

}  // namespace zkthost
