#include "cli/call_command.h"

#include "cli/arguments.h"
#include "cli/exit_status.h"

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

}  // namespace

CallOutcome makeCall(Host &host, const std::string &name, const std::vector<Argument> &args) {
  if (name == "new" || name.rfind("new ", 0) == 0) return makeObject(host, name, args);
  MethodChoice choice = host.registry().choose(name, args.size());
  if (choice.method == nullptr) return refused(choice.error);
  const Declaration &d = choice.method->declaration;
  CallOutcome out{kDone, "", {}, d.result.has_value(), {}, {}, {}};
  for (size_t i = 0; i < args.size(); ++i) {
    const Parameter &p = d.params[i];
    Value v;
    std::string error;
    if (args[i].value != nullptr) {
      v = *args[i].value;
    } else if (!parseArgument(host, args[i].word, p.type, &v, &error)) {
      return refused("argument " + std::to_string(i + 1) + " (" + p.name + "): " + error);
    }
    out.arguments.push_back(std::move(v));
  }
  CallResult r = host.invoke(*choice.method, out.arguments);
  if (!r.ok()) return refused(r.error);
  for (size_t i = 0; i < d.params.size(); ++i)
    if (d.params[i].byRef) out.byRef.emplace_back(i, d.params[i].name);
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
