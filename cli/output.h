// How zkthost prints values, exceptions and what the plug-in registered: as text, or as JSON.
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"

namespace zkthost {

// A JSON string literal holding the text, quotes included.
std::string jsonString(std::string_view text);

class Output {
 public:
  Output(Host &host, bool json);
  void describe();
  void printResult(const Value &value, bool hasResult = true);
  void printException(const Value &exception);
  std::string render(const Value &value, int depth);

 private:
  std::string renderArray(const Value &array, int depth);
  std::string renderObject(const Value &object, int depth);
  Host &host_;
  bool json_;
};

}  // namespace zkthost
