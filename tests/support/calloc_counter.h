// The sizes of the zero-filled blocks asked for while a CallocRecorder lives, for tests of when
// code takes memory. A test program that uses it links calloc_counter.cpp and wraps the C
// library's calloc for its own objects (-Wl,--wrap=calloc).
#pragma once

#include <cstddef>
#include <vector>

class CallocRecorder {
 public:
  CallocRecorder();
  ~CallocRecorder();
  CallocRecorder(const CallocRecorder &) = delete;
  CallocRecorder &operator=(const CallocRecorder &) = delete;

  std::vector<size_t> sizes;  // in bytes, in the order asked for
};
