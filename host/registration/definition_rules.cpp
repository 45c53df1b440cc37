#include "host/registration/definition_rules.h"

#include <climits>

#include "host/registration/case_folding.h"
#include "host/handles/handle_records.h"
#include "host/types.h"
#include "host/words/printable_text.h"

namespace zkthost {
namespace {

// What tells two methods of one table apart: the name, in any case, and the parameters' types.
bool sameSignature(const Declaration &a, const Declaration &b) {
  if (!equalsIgnoreCase(a.name, b.name) || a.params.size() != b.params.size()) return false;
  for (size_t i = 0; i < a.params.size(); ++i)
    if (a.params[i].byRef != b.params[i].byRef || !(a.params[i].type == b.params[i].type)) return false;
  return true;
}

std::string secondSignature(const Declaration &method) {
  return "a second method " + method.name + " with the same parameter types";
}

// What sameSignature compares, as one string: the name folded, then for each parameter whether it
// is by reference, its type and the class name as written. Names and class names are identifiers,
// which hold no zero byte, so the parts cannot run into each other.
std::string signatureOf(const Declaration &d) {
  // Made for every method registered: sized once, so that it is allocated at most once.
  std::size_t size = d.name.size();
  for (const Parameter &p : d.params) size += 4 + p.type.className.size();
  std::string out;
  out.reserve(size);
  for (char c : d.name) out += foldCase(c);
  for (const Parameter &p : d.params) {
    out += '\0';
    out += p.byRef ? 'r' : 'v';
    out += p.type.isArray ? 'a' : 's';
    out += char('A' + int(p.type.base));
    out += p.type.className;
  }
  return out;
}

}  // namespace

std::optional<std::string> classNameProblem(std::string_view name) {
  if (isName(name)) return std::nullopt;
  return "its name " + quotedText(name) + " is not a name of letters, digits and underscores";
}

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
  const std::size_t width = fieldWidth(type), alignment = fieldAlignment(type);
  if (param < 0 || dataSize < 0 || size_t(param) > size_t(dataSize) || width > size_t(dataSize) - size_t(param))
    return "the field at " + std::to_string(param) + " (" + std::to_string(width) +
           " bytes) lies outside the instance data of " + std::to_string(dataSize) + " bytes";
  if (size_t(param) % alignment != 0)
    return "the field at " + std::to_string(param) + " is not aligned to " + std::to_string(alignment) +
           " bytes for its type";
  return std::nullopt;
}

std::optional<std::string> samePropertyNameProblem(std::string_view name, std::string_view earlier) {
  if (!equalsIgnoreCase(name, earlier)) return std::nullopt;
  return "a second property " + std::string(name) + " of that name";
}

std::optional<std::string> sameSignatureProblem(const Declaration &method, const Declaration &earlier) {
  if (!sameSignature(method, earlier)) return std::nullopt;
  return secondSignature(method);
}

std::optional<std::string> SignatureTable::problem(const Declaration &method) const {
  if (!signatures_.contains(signatureOf(method))) return std::nullopt;
  return secondSignature(method);
}

void SignatureTable::add(const Declaration &method) { signatures_.insert(signatureOf(method)); }

std::optional<std::string> SignatureTable::join(const Declaration &method) {
  if (signatures_.insert(signatureOf(method)).second) return std::nullopt;
  return secondSignature(method);
}

}  // namespace zkthost
