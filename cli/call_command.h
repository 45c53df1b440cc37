// One call as zkthost makes it, for `call` and for each line of `run`: the method the host's
// registry chooses for the words, its arguments read by their declared types, the call, and what
// it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "host/host.h"

namespace zkthost {

// An argument: a word read by its parameter's declared type, or a value held already.
struct Argument {
  std::string word;
  const Value *value = nullptr;
};

struct CallOutcome {
  int status;                 // kDone, kFailed for an exception, kUsageError
  std::string error;          // why the call could not be made
  Value result;
  bool hasResult = false;
  Value exception;
  // The final value of each by-reference argument, by argument index and parameter name.
  std::vector<std::pair<size_t, std::string>> byRef;
  // As passed, by-reference ones updated; for an extension method the folder item comes first.
  std::vector<Value> arguments;
};

// NAME is a global method, Class.Method for a shared method, "new Class", or "new" followed by
// the class as the first argument; FolderItem.Method is an extension method, called on the folder
// item the first argument gives.
CallOutcome makeCall(Host &host, const std::string &name, const std::vector<Argument> &args);

// A method of the class of `object` (its own, an ancestor's or an extension's) called on it.
CallOutcome makeMethodCall(Host &host, const Value &object, const std::string &name, const std::vector<Argument> &args);

// The call's result, its by-reference values and its exception, as zkthost prints them; the
// call's exit status, kFailed when reading the result for printing raised an exception.
int printCall(Output &out, const CallOutcome &call);

}  // namespace zkthost
