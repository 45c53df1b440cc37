// zkthost: loads the plug-in into our host and shows what it registered, or calls one of its
// methods with arguments given on the command line.
//
//   zkthost [--plugin PATH] describe [--json]
//   zkthost [--plugin PATH] call [--json] NAME [ARG...]      NAME: Method, Class.Method, "new Class"
//   zkthost [--plugin PATH] validate [--json] [PLUGIN]       checks a plug-in as a strict host would
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/validate.h"
#include "host/encodings.h"
#include "host/hex.h"
#include "host/host.h"

using namespace zkthost;

namespace {

constexpr int kUsageError = 2;

int usage(const std::string &message) {
  std::cerr << "zkthost: " << message << "\n"
            << "usage: zkthost [--plugin PATH] describe [--json]\n"
            << "       zkthost [--plugin PATH] call [--json] NAME [ARG...]\n"
            << "       zkthost [--plugin PATH] validate [--json] [PLUGIN]\n"
            << "NAME is a global method, Class.Method for a shared method, or \"new Class\".\n";
  return kUsageError;
}

std::string besideExecutable(const char *file) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  return dir + file;
}

#ifndef ZKT_INSTALLED_PLUGIN_FROM_BINDIR
#error "ZKT_INSTALLED_PLUGIN_FROM_BINDIR must name the installed plug-in relative to zkthost's folder"
#endif

// The plug-in beside zkthost, as in the build folder, or else where the install puts it.
std::string defaultPlugin() {
  std::string beside = besideExecutable("zkt_plugin.so");
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return besideExecutable(ZKT_INSTALLED_PLUGIN_FROM_BINDIR);
}

bool parseInteger(const std::string &text, int64_t *out) {
  if (text.empty()) return false;
  const char *s = text.c_str();
  bool negative = *s == '-';
  if (negative) ++s;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, base);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

bool parseDouble(const std::string &text, double *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  *out = strtod(text.c_str(), &end);
  return *end == '\0';
}

// Bytes given as hex:... or @FILE; false when the text is neither or cannot be read.
bool rawBytes(const std::string &arg, std::string *out, std::string *error) {
  if (arg.rfind("hex:", 0) == 0) {
    if (auto bytes = parseHex(std::string_view(arg).substr(4))) {
      *out = std::move(*bytes);
      return true;
    }
    *error = "bad hex bytes: " + arg;
    return false;
  }
  if (arg.rfind("@", 0) == 0) {
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) {
      *error = "cannot read " + arg.substr(1);
      return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *out = bytes.str();
    return true;
  }
  return false;
}

std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool parseArgument(Host &host, const std::string &arg, const TypeRef &type, Value *out, std::string *error);

// A variant as script code would pass one: nil, a number, an array written kind:a,b,c, or text.
bool parseVariant(Host &host, const std::string &arg, Value *out, std::string *error) {
  int64_t i;
  double d;
  if (arg == "nil") {
    *out = Value();
    return true;
  }
  if (parseInteger(arg, &i)) {
    *out = Value::integer(i);
    return true;
  }
  if (parseDouble(arg, &d)) {
    *out = Value::number(d);
    return true;
  }
  static const std::pair<const char *, ArrayElement> kArrays[] = {
      {"int:", ArrayElement::Integer},
      {"double:", ArrayElement::Double},
      {"string:", ArrayElement::String},
      {"object:", ArrayElement::Object},
  };
  for (auto &[prefix, element] : kArrays) {
    if (arg.rfind(prefix, 0) != 0) continue;
    std::vector<Value> elements;
    for (const std::string &item : splitList(arg.substr(strlen(prefix)))) {
      Value v;
      switch (element) {
        case ArrayElement::Integer:
          if (!parseInteger(item, &i)) return (*error = "bad integer in array: " + item, false);
          v = Value::integer(i);
          break;
        case ArrayElement::Double:
          if (!parseDouble(item, &d)) return (*error = "bad number in array: " + item, false);
          v = Value::number(d);
          break;
        case ArrayElement::String: v = host.utf8(item); break;
        default:
          if (item != "nil") {
            v = host.newObject(item);
            if (v.isNil()) return (*error = "no class named " + item, false);
          }
          break;
      }
      elements.push_back(std::move(v));
    }
    *out = host.newArray(element, elements);
    return true;
  }
  *out = host.utf8(arg);
  return true;
}

bool parseArgument(Host &host, const std::string &arg, const TypeRef &type, Value *out, std::string *error) {
  int64_t i;
  double d;
  std::string bytes;
  if (type.isArray) {
    if (arg == "nil") return (*out = Value(), true);
    return (*error = "array arguments are given as nil only", false);
  }
  switch (type.base) {
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Int64:
    case BaseType::Color:
    case BaseType::Ptr:
      if (!parseInteger(arg, &i)) return (*error = "not a number: " + arg, false);
      *out = type.base == BaseType::Color ? Value::color(uint32_t(i)) : Value::integer(i);
      return true;
    case BaseType::Double:
    case BaseType::Single:
      if (!parseDouble(arg, &d)) return (*error = "not a number: " + arg, false);
      *out = Value::number(d);
      return true;
    case BaseType::Boolean:
      if (arg != "true" && arg != "false") return (*error = "not true or false: " + arg, false);
      *out = Value::boolean(arg == "true");
      return true;
    case BaseType::String:
      if (arg == "nil") return (*out = Value(), true);
      if (rawBytes(arg, &bytes, error)) return (*out = host.string(bytes, kEncodingNone), true);
      if (!error->empty()) return false;
      *out = host.utf8(arg);
      return true;
    case BaseType::MemoryBlock:
      if (arg == "nil") return (*out = Value(), true);
      if (rawBytes(arg, &bytes, error)) return (*out = host.memoryBlock(bytes), true);
      if (error->empty()) *error = "a memory block is hex:... or @FILE: " + arg;
      return false;
    case BaseType::Variant: return parseVariant(host, arg, out, error);
    case BaseType::Object:
    case BaseType::FolderItem:
    case BaseType::Class:
      if (arg == "nil") return (*out = Value(), true);
      if (arg.rfind("new:", 0) == 0) {
        *out = host.newObject(arg.substr(4));
        if (out->isNil()) return (*error = "no class named " + arg.substr(4), false);
        return true;
      }
      return (*error = "an object is new:CLASS or nil: " + arg, false);
  }
  return (*error = "this argument type cannot be given on the command line", false);
}

int runCall(Host &host, const std::vector<std::string> &args, bool json) {
  if (args.empty()) return usage("call needs a method name");
  Output out(host, json);
  if (args[0] == "new" || args[0].rfind("new ", 0) == 0) {
    std::string cls = args[0] == "new" ? (args.size() > 1 ? args[1] : "") : args[0].substr(4);
    if (cls.empty()) return usage("new needs a class name");
    Value object = host.newObject(cls);
    if (object.isNil()) return usage("no class named " + cls);
    out.printResult(object);
    return 0;
  }
  size_t given = args.size() - 1;
  MethodChoice choice = host.registry().choose(args[0], given);
  if (choice.method == nullptr) return usage(choice.error);
  const MethodInfo *chosen = choice.method;
  std::vector<Value> values;
  for (size_t i = 0; i < given; ++i) {
    Value v;
    std::string error;
    if (!parseArgument(host, args[i + 1], chosen->declaration.params[i].type, &v, &error))
      return usage("argument " + std::to_string(i + 1) + ": " + error);
    values.push_back(std::move(v));
  }
  CallResult r = host.invoke(*chosen, values);
  if (!r.ok()) return usage(r.error);
  if (!r.exception.isNil()) {
    out.printException(r.exception);
    return 1;
  }
  out.printResult(r.result, chosen->declaration.result.has_value());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin = defaultPlugin();
  if (args.size() >= 2 && args[0] == "--plugin") {
    plugin = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("no command");
  std::string command = args[0];
  args.erase(args.begin());
  bool json = false;
  if (!args.empty() && args[0] == "--json") {
    json = true;
    args.erase(args.begin());
  }
  if (command == "validate") {
    if (args.size() > 1) return usage("validate takes one plug-in at most");
    if (!args.empty()) plugin = args[0];
    if (!plugin.empty() && plugin[0] == '-') return usage("unknown option " + plugin);
    return PrintValidation(plugin, ValidatePlugin(plugin), json);
  }
  if (command != "describe" && command != "call") return usage("unknown command " + command);

  int status;
  {
    Host host;
    std::string error;
    if (!host.loadModule(plugin, &error)) {
      std::cerr << "zkthost: " << error << "\n";
      return 1;
    }
    if (command == "describe") {
      if (!args.empty()) return usage("describe takes no arguments");
      Output(host, json).describe();
      status = 0;
    } else {
      status = runCall(host, args, json);
    }
  }
  std::cout.flush();
  return status;
}
