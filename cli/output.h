// How zkthost prints values, exceptions and what the plug-in registered: as text, or as JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace zkthost {

// A JSON string literal holding the text, quotes included.
std::string jsonString(std::string_view text);

class Output {
 public:
  Output(Host &host, bool json);
  void describe();
  // The result line, when the method has a result, and the final value of each by-reference
  // argument: in text `NAME = V` lines after it; in JSON one line {"result": R, "byref": {...}}.
  void printResult(const Value &value, bool hasResult = true,
                   const std::vector<std::pair<std::string, const Value *>> &byRef = {});
  void printException(const Value &exception);
  std::string render(const Value &value, int depth);

 private:
  std::string renderArray(const Value &array, int depth);
  std::string renderObject(const Value &object, int depth);
  Host &host_;
  bool json_;
};

}  // namespace zkthost
