// The arguments the validator passes: nil or zero of a declared type for the checks of the whole
// surface, or a random value of that type for fuzzing. Each comes with the word a zkthost run
// script gives it by, so that a failing call can be written down and made again.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "host/host.h"

namespace zkthost {

struct DrawnArgument {
  Value value;
  std::string word;      // as a run script writes it
  bool writable = true;  // false when a script has no word for the value (NaN, infinities)
};

// With `random` null: nil or zero of the type; a folder item is `scratchFile`. Otherwise a random
// value: nil, empty, boundary numbers, NaN and infinities, long and invalid-UTF-8 strings, random
// memory blocks, and paths under the folder of `scratchFile`.
DrawnArgument MakeArgument(Host &host, const TypeRef &type, std::mt19937_64 *random, const std::string &scratchFile);

}  // namespace zkthost
