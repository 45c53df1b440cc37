#include "cli/call_command.h"

#include <new>

#include "cli/exit_status.h"
#include "host/registration/case_folding.h"
#include "host/services/folder_items.h"
#include "host/words/words.h"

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
  // Looked up first, so that an object its own constructor gave up (nil, with a fault) is not
  // taken for a class that does not exist.
  if (host.registry().findClass(cls) == nullptr) return refused("no class named " + cls);
  const size_t faults = host.faults().size();
  Value object = host.newObject(cls);
  // Nil without a fault: the host could not make the object at all.
  if (object.isNil() && host.faults().size() == faults) throw std::bad_alloc();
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
  if (arg.value == nullptr) return readArgument(host, arg.word, TypeRef{BaseType::FolderItem, "", false}, out, error);
  if (!arg.value->isNil() && !folderItemPath(host, arg.value->handle())) {
    *error = "not a folder item";
    return false;
  }
  *out = *arg.value;
  return true;
}

std::string argumentCount(size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// When no form of a method takes that many arguments: the forms there are, with what each takes.
std::string countMismatch(const MethodChoice &choice, size_t given) {
  if (choice.forms.empty()) return choice.error;
  std::string out;
  for (const MethodInfo *m : choice.forms) {
    const size_t most = m->declaration.params.size(), least = m->declaration.requiredCount();
    out += (out.empty() ? "" : "; ") + m->text + " takes " +
           (least == most ? argumentCount(most) : std::to_string(least) + " to " + std::to_string(most) + " arguments");
  }
  return out + ", " + std::to_string(given) + " given";
}

// Arguments read by the declaration the registry chose, then the call; `self` for a method of an
// object.
CallOutcome callChosen(Host &host, const MethodChoice &choice, const std::vector<Argument> &args, const Value *self) {
  if (choice.method == nullptr) return refused(countMismatch(choice, args.size()));
  const Declaration &d = choice.method->declaration;
  CallOutcome out{kDone, "", {}, d.result.has_value(), {}, {}, {}};
  std::vector<Value> passed;
  for (size_t i = 0; i < args.size(); ++i) {
    const Parameter &p = d.params[i];
    Value v;
    std::string error;
    if (args[i].value != nullptr) {
      v = *args[i].value;
    } else if (!readArgument(host, args[i].word, p.type, &v, &error)) {
      return refused("argument " + std::to_string(i + 1) + " (" + p.name + "): " + error);
    }
    passed.push_back(std::move(v));
  }
  CallResult r = host.invoke(*choice.method, passed, self);
  if (!r.ok()) return refused(r.error);
  // The arguments as the words gave them, the object a method was called on first.
  const size_t first = self ? 1 : 0;
  if (self) out.arguments.push_back(*self);
  for (Value &v : passed) out.arguments.push_back(std::move(v));
  for (size_t i = 0; i < d.params.size(); ++i)
    if (d.params[i].byRef) out.byRef.emplace_back(first + i, d.params[i].name);
  out.result = std::move(r.result);
  out.exception = std::move(r.exception);
  if (!out.exception.isNil()) out.status = kFailed;
  return out;
}

}  // namespace

CallOutcome makeCall(Host &host, const std::string &name, const std::vector<Argument> &words) {
  if (name == "new" || name.rfind("new ", 0) == 0) return makeObject(host, name, words);
  const Registry &registry = host.registry();
  if (isExtensionCall(name)) {
    Value self;
    std::string error;
    if (words.empty()) return refused(name + " needs the folder item it is called on");
    if (!folderItemOf(host, words[0], &self, &error)) return refused(name + ": " + error);
    const std::vector<Argument> args(words.begin() + 1, words.end());
    const std::string method = name.substr(name.find('.') + 1);
    const ClassInfo *folderItem = registry.findClass("FolderItem");
    return callChosen(host, registry.chooseMethod(folderItem, method, args.size()), args, &self);
  }
  return callChosen(host, registry.choose(name, words.size()), words, nullptr);
}

CallOutcome makeMethodCall(Host &host, const Value &object, const std::string &name, const std::vector<Argument> &args) {
  const ClassInfo *cls = host.classOf(object.handle());
  if (cls == nullptr) return refused(name + ": not called on an object");
  const MethodChoice choice = host.registry().chooseMethod(cls, name, args.size());
  if (choice.method == nullptr && choice.forms.empty()) {
    // Say whose members were looked in, and whether the name is a property given arguments.
    const bool property = host.registry().findProperty(cls, name) != nullptr;
    return refused(property ? name + " is a property of class " + cls->name + ", read without arguments"
                            : "class " + cls->name + " has no method or property named " + name);
  }
  return callChosen(host, choice, args, &object);
}

int printCall(Output &out, const CallOutcome &call) {
  if (!call.exception.isNil()) {
    out.printException(call.exception);
    return call.status;
  }
  std::vector<std::pair<std::string, const Value *>> byRef;
  for (auto &[index, name] : call.byRef) byRef.emplace_back(name, &call.arguments[index]);
  out.printResult(call.result, call.hasResult, byRef);
  // An exception raised while the result was read for printing fails the call as one it raised.
  return out.printRaised() && call.status == kDone ? kFailed : call.status;
}

}  // namespace zkthost
