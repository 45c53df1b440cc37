#include "cli/call_command.h"

#include "cli/arguments.h"
#include "cli/exit_status.h"
#include "host/case_folding.h"
#include "host/folder_items.h"

namespace zkthost {
namespace {

CallOutcome refused(std::string error) {
  CallOutcome out{kUsageError, std::move(error), {}, false, {}, {}, {}};
  return out;
}

CallOutcome makeObject(Host &host, const std::string &name, const std::vector<Argument> &args) {
  bool separate = name == "new";
  if (separate ? args.size() > 1 : !args.empty()) return refused("new takes a class name only");
  std::string cls = separate ? (args.empty() || args[0].value ? "" : args[0].word) : name.substr(4);
  if (cls.empty()) return refused("new needs a class name");
  Value object = host.newObject(cls);
  if (object.isNil()) return refused("no class named " + cls);
  CallOutcome out{kDone, "", std::move(object), true, {}, {}, {}};
  return out;
}

// FolderItem.METHOD names an extension method, called on the folder item its first word gives.
bool isExtensionCall(const std::string &name) {
  size_t dot = name.find('.');
  return dot != std::string::npos && equalsIgnoreCase(std::string_view(name).substr(0, dot), "FolderItem");
}

// The item an extension method is called on: a path, nil, or a folder item held already.
bool folderItemOf(Host &host, const Argument &arg, Value *out, std::string *error) {
  if (arg.value == nullptr) return parseArgument(host, arg.word, TypeRef{BaseType::FolderItem, "", false}, out, error);
  if (!arg.value->isNil() && !folderItemPath(host, arg.value->handle())) {
    *error = "not a folder item";
    return false;
  }
  *out = *arg.value;
  return true;
}

}  // namespace

CallOutcome makeCall(Host &host, const std::string &name, const std::vector<Argument> &words) {
  if (name == "new" || name.rfind("new ", 0) == 0) return makeObject(host, name, words);
  bool extension = isExtensionCall(name);
  Value self;
  if (extension) {
    std::string error;
    if (words.empty()) return refused(name + " needs the folder item it is called on");
    if (!folderItemOf(host, words[0], &self, &error)) return refused(name + ": " + error);
  }
  const std::vector<Argument> args(words.begin() + (extension ? 1 : 0), words.end());
  MethodChoice choice = extension ? host.registry().chooseMethod(host.registry().findClass("FolderItem"),
                                                                 name.substr(name.find('.') + 1), args.size())
                                  : host.registry().choose(name, args.size());
  if (choice.method == nullptr) return refused(choice.error);
  const Declaration &d = choice.method->declaration;
  CallOutcome out{kDone, "", {}, d.result.has_value(), {}, {}, {}};
  std::vector<Value> passed;
  for (size_t i = 0; i < args.size(); ++i) {
    const Parameter &p = d.params[i];
    Value v;
    std::string error;
    if (args[i].value != nullptr) {
      v = *args[i].value;
    } else if (!parseArgument(host, args[i].word, p.type, &v, &error)) {
      return refused("argument " + std::to_string(i + 1) + " (" + p.name + "): " + error);
    }
    passed.push_back(std::move(v));
  }
  CallResult r = host.invoke(*choice.method, passed, extension ? &self : nullptr);
  if (!r.ok()) return refused(r.error);
  // The arguments as the words gave them, the item an extension method was called on first.
  const size_t first = extension ? 1 : 0;
  if (extension) out.arguments.push_back(std::move(self));
  for (Value &v : passed) out.arguments.push_back(std::move(v));
  for (size_t i = 0; i < d.params.size(); ++i)
    if (d.params[i].byRef) out.byRef.emplace_back(first + i, d.params[i].name);
  out.result = std::move(r.result);
  out.exception = std::move(r.exception);
  if (!out.exception.isNil()) out.status = kFailed;
  return out;
}

void printCall(Output &out, const CallOutcome &call) {
  if (!call.exception.isNil()) {
    out.printException(call.exception);
    return;
  }
  std::vector<std::pair<std::string, const Value *>> byRef;
  for (auto &[index, name] : call.byRef) byRef.emplace_back(name, &call.arguments[index]);
  out.printResult(call.result, call.hasResult, byRef);
}

}  // namespace zkthost
