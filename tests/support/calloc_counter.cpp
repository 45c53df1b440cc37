/*
 * The linker sends calloc calls to the wrapper here, which notes the byte count with the living
 * recorder, if there is one, and then calls the real calloc.
 */
#include "tests/support/calloc_counter.h"

namespace {
CallocRecorder *gRecorder = nullptr;
}  // namespace

CallocRecorder::CallocRecorder() { gRecorder = this; }
CallocRecorder::~CallocRecorder() { gRecorder = nullptr; }

extern "C" void *__real_calloc(size_t count, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size) {
  if (CallocRecorder *recorder = gRecorder) {
    gRecorder = nullptr;  // the record itself may allocate
    recorder->sizes.push_back(count * size);
    gRecorder = recorder;
  }
  return __real_calloc(count, size);
}
