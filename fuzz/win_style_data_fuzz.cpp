// Any byte string as a text and its Windows style records: a list or nil, never a crash, a read
// outside either string or a reference left behind.
#include "fuzz/style_data_fuzz.h"

namespace {
// Every record takes at least two bytes.
size_t MaxRuns(std::string_view styles) { return styles.size() / 2; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zkt_fuzz::TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zkt_fuzz::Check("DecompileWinStyleDataZKT", data, size, &MaxRuns);
  return 0;
}
