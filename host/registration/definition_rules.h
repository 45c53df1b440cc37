// The rules a registered record must keep for the host to accept it, in one place: the registry
// applies them at registration, and a validator that checks a plug-in's records before trusting
// it calls the same functions. Each answers why a record breaks its rule, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "host/registration/declaration.h"

namespace zkthost {

// The record version of every class and extension record.
inline constexpr intptr_t kRecordVersion = 9;

// A class name that is not a name as declarations spell them (a letter or underscore, then
// letters, digits and underscores): the answer shows the name quoted, with what a terminal would
// act on escaped.
std::optional<std::string> classNameProblem(std::string_view name);

// A class record's version.
std::optional<std::string> versionProblem(intptr_t version);

// An instance size no host can make: negative, or more than the host's 32-bit sizes hold once
// the object's header and guard bands at `dataOffset` are added.
std::optional<std::string> instanceSizeProblem(intptr_t dataSize, intptr_t dataOffset);

// A table of records given by its address and count: a negative count, or records without a table.
std::optional<std::string> tableProblem(const void *table, intptr_t count);

// A field the host reads or writes itself, at `param` of instance data of `dataSize` bytes: it
// must lie wholly inside the data and be aligned for its type, or the host's own access to it
// would read past the object or fault on a misaligned address.
std::optional<std::string> directFieldProblem(intptr_t param, BaseType type, intptr_t dataSize);

// A property named like an earlier one of the same class (in any case): the later one could
// never be reached.
std::optional<std::string> samePropertyNameProblem(std::string_view name, std::string_view earlier);

// A method that takes the same parameter types under the same name (in any case) as an earlier
// one of the same table: no call could choose the later one.
std::optional<std::string> sameSignatureProblem(const Declaration &method, const Declaration &earlier);

// The signatures of one table of methods, so that a method whose signature an earlier one of the
// table has is found at once, however long the table (sameSignatureProblem's rule).
class SignatureTable {
 public:
  // The rule `method` breaks against the table, or nothing.
  std::optional<std::string> problem(const Declaration &method) const;
  // Takes the method's signature into the table.
  void add(const Declaration &method);
  // problem(method), and then, when there is none, add(method): the signature is made once.
  std::optional<std::string> join(const Declaration &method);

 private:
  std::unordered_set<std::string> signatures_;
};

}  // namespace zkthost
