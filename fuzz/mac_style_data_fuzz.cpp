// Any byte string as a text and its Mac run table: a list or nil, never a crash, a read outside
// either string or a reference left behind.
#include "fuzz/style_data_fuzz.h"

namespace {
// One run per whole record that the style data holds.
size_t MaxRuns(std::string_view styles) { return styles.size() < 2 ? 0 : (styles.size() - 2) / 20; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zkt_fuzz::TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zkt_fuzz::Check("DecompileMacStyleDataZKT", data, size, &MaxRuns);
  return 0;
}
