// What zkthost prints, written through the C library's stream (standard output or standard
// error) piece by piece. Not the iostreams: a program that uses those builds the standard stream
// objects and the classic locale at start, which costs a short command like `zkthost call` more
// time than everything it prints.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include <unistd.h>

#include "host/starting_state.h"

namespace zkthost {

class TextOut {
 public:
  // What was written to `flushedFirst`, when given, is flushed before each write to `stream`, so
  // that the two streams merged read in the order things were written.
  explicit TextOut(FILE *stream, FILE *flushedFirst = nullptr) : stream_(stream), flushedFirst_(flushedFirst) {}

  TextOut &operator<<(std::string_view text) {
    if (text.empty()) return *this;
    if (flushedFirst_ != nullptr) fflush(flushedFirst_);
    fwrite(text.data(), 1, text.size(), stream_);
    return *this;
  }
  TextOut &operator<<(const char *text) { return *this << std::string_view(text); }
  TextOut &operator<<(const std::string &text) { return *this << std::string_view(text); }
  TextOut &operator<<(char c) { return *this << std::string_view(&c, 1); }
  // Whole numbers in decimal. Not for bool, nor for the character types, whose meaning as
  // numbers or letters a reader of the call could take either way.
  template <typename Number>
    requires(std::is_integral_v<Number> && !std::is_same_v<Number, bool> && !std::is_same_v<Number, char> &&
             !std::is_same_v<Number, signed char> && !std::is_same_v<Number, unsigned char>)
  TextOut &operator<<(Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return *this << std::string_view(digits, size_t(end - digits));
  }

  FILE *stream() const { return stream_; }
  // Whether everything written so far reached the stream.
  explicit operator bool() const { return ferror(stream_) == 0; }
  // Hands what is buffered to the system; false when that, or any earlier write, failed.
  bool flush() { return fflush(stream_) == 0 && ferror(stream_) == 0; }

 private:
  FILE *stream_;
  FILE *flushedFirst_;
};

// A stream over a descriptor the host duplicated at start (host/starting_state.h), written with
// SIGPIPE held back: what a plug-in does to descriptors 1 and 2, or to SIGPIPE's disposition,
// changes nothing of zkthost's output. `buffering` is setvbuf's mode.
FILE *startingStream(int fd, int buffering);

// The program's standard output and standard error, as they were when it started; what goes to
// standard error comes after everything written to standard output before it.
inline TextOut &standardOutput() {
  static TextOut out(startingStream(startingOutput(), isatty(startingOutput()) ? _IOLBF : _IOFBF));
  return out;
}
inline TextOut &standardError() {
  static TextOut errors(startingStream(startingErrors(), _IONBF), standardOutput().stream());
  return errors;
}

// Makes the C library's stdout and stderr these two streams, before a plug-in is loaded: what the
// plug-in prints through them keeps its place among zkthost's lines and goes where zkthost's go.
void routeStandardStreams();

}  // namespace zkthost
