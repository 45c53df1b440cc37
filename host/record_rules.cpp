/*
 * Checks the figures a record states: its version, its instance size, a table's count and a
 * field's place. Each check returns nothing when the value will do and otherwise a phrase for a
 * diagnostic; none of them reads through a pointer or keeps state.
 */
#include "host/record_rules.h"

#include <climits>

#include "host/case_folding.h"
#include "host/records.h"
#include "host/types.h"

namespace zkthost {

std::optional<std::string> versionProblem(intptr_t version) {
  if (version == kRecordVersion) return std::nullopt;
  return "record version " + std::to_string(version) + ", expected " + std::to_string(kRecordVersion);
}

std::optional<std::string> instanceSizeProblem(intptr_t dataSize, intptr_t dataOffset) {
  if (dataSize < 0) return "negative instance size";
  // The padding of the instance data to 16 bytes and the guard band after it.
  if (uintmax_t(dataSize) > uintmax_t(INT32_MAX) - uintmax_t(dataOffset) - 16 - kGuardBytes)
    return "instance size " + std::to_string(dataSize) + " is more than a host can make";
  return std::nullopt;
}

std::optional<std::string> tableProblem(const void *table, intptr_t count) {
  if (count < 0) return "a negative table count";
  if (count > 0 && table == nullptr) return "a table count without a table";
  return std::nullopt;
}

std::optional<std::string> directFieldProblem(intptr_t param, BaseType type, intptr_t dataSize) {
  // Both signs are tested before the casts, since a negative value would turn into a huge size_t.
  // A 4-byte field at 12 fits 16 bytes of data; one at 13 does not.
  if (param >= 0 && dataSize >= 0 && size_t(param) + fieldWidth(type) <= size_t(dataSize)) return std::nullopt;
  return "the field at " + std::to_string(param) + " (" + std::to_string(fieldWidth(type)) +
         " bytes) lies outside the instance data of " + std::to_string(dataSize) + " bytes";
}

}  // namespace zkthost
