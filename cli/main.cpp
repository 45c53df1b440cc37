// zkthost: loads the plug-in into our host and shows what it registered, or calls one of its
// methods with arguments given on the command line. When it is done it checks the host's ledger.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/output.h"
#include "host/host.h"

using namespace zkthost;

namespace {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;      // the plug-in raised an exception, or could not be loaded or written out
constexpr int kUsageError = 2;
constexpr int kHostFault = 3;   // a leaked or over-released reference, or another fault the host found

const char kUsage[] =
    "usage: zkthost [--plugin PATH] describe [--json]\n"
    "       zkthost [--plugin PATH] call [--json] NAME [ARG...]\n"
    "       zkthost --help\n"
    "\n"
    "NAME is a global method, Class.Method for a shared method, or \"new Class\".\n"
    "Arguments are read by the declared type of their parameter:\n"
    "  numbers     one optional sign, then decimal digits or 0x and hex digits, within the\n"
    "              parameter's range (Integer 32-bit, UInt32 0 to 4294967295, Int64 64-bit);\n"
    "              Double and Single in decimal notation\n"
    "  booleans    true or false\n"
    "  strings     text (UTF-8), hex:BYTES or @FILE (bytes without an encoding),\n"
    "              hex@TAG:BYTES (bytes tagged with a CFStringEncoding number, decimal or 0x),\n"
    "              nil\n"
    "  memory      hex:BYTES, @FILE or nil\n"
    "  objects     new:CLASS or nil\n"
    "  variants    a number, text, nil, or an array int:1,2 double:1.5,2 string:a,b\n"
    "              object:CLASS,nil\n"
    "@FILE names a regular file of at most 2147483647 bytes.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the plug-in raised an exception, could not be loaded or registered nothing, or the\n"
    "     output could not be written\n"
    "  2  bad usage: an unknown command, method or class, or an argument that does not fit\n"
    "  3  the host found a fault: a leaked or over-released reference, a handle of the wrong\n"
    "     kind, a record changed after registration (reported on standard error)\n";

int usage(const std::string &message) {
  std::cerr << "zkthost: " << message << "\n" << kUsage;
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

bool registeredSomething(const Registry &registry) {
  return !registry.pluginClasses().empty() || !registry.extensions().empty() || !registry.globalMethods().empty();
}

int runCall(Host &host, const std::vector<std::string> &args, bool json) {
  if (args.empty()) return usage("call needs a method name");
  Output out(host, json);
  if (args[0] == "new" || args[0].rfind("new ", 0) == 0) {
    std::string cls = args[0] == "new" ? (args.size() > 1 ? args[1] : "") : args[0].substr(4);
    if (cls.empty()) return usage("new needs a class name");
    if (args.size() > (args[0] == "new" ? 2u : 1u)) return usage("new takes a class name only");
    Value object = host.newObject(cls);
    if (object.isNil()) return usage("no class named " + cls);
    out.printResult(object);
    return kDone;
  }
  size_t given = args.size() - 1;
  MethodChoice choice = host.registry().choose(args[0], given);
  if (choice.method == nullptr) return usage(choice.error);
  const MethodInfo &method = *choice.method;
  std::vector<Value> values;
  for (size_t i = 0; i < given; ++i) {
    Value v;
    std::string error;
    if (!parseArgument(host, args[i + 1], method.declaration.params[i].type, &v, &error))
      return usage("argument " + std::to_string(i + 1) + " (" + method.declaration.params[i].name + "): " + error);
    values.push_back(std::move(v));
  }
  CallResult r = host.invoke(method, values);
  if (!r.ok()) return usage(r.error);
  if (!r.exception.isNil()) {
    out.printException(r.exception);
    return kFailed;
  }
  out.printResult(r.result, method.declaration.result.has_value());
  return kDone;
}

// One session of the host: load, run the command, and check the ledger once every value the
// command held is gone.
int runSession(const std::string &plugin, const std::string &command, const std::vector<std::string> &args,
               bool json) {
  Host host;
  std::string error;
  if (!host.loadModule(plugin, &error)) {
    std::cerr << "zkthost: " << error << "\n";
    return kFailed;
  }
  int status;
  if (!registeredSomething(host.registry())) {
    std::cerr << "zkthost: " << plugin << " registered nothing\n";
    for (const std::string &d : host.registry().diagnostics()) std::cerr << "refused: " << d << "\n";
    status = kFailed;
  } else if (command == "describe") {
    if (!args.empty()) return usage("describe takes no arguments");
    Output(host, json).describe();
    status = kDone;
  } else {
    status = runCall(host, args, json);
  }
  host.checkRecords();
  std::string report = host.ledgerReport();
  if (!report.empty()) {
    std::cerr << "zkthost: the host found faults:\n" << report;
    status = kHostFault;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    std::cout.flush();
    if (std::cout && fflush(stdout) == 0) return kDone;
    std::cerr << "zkthost: cannot write the output: " << strerror(errno) << "\n";
    return kFailed;
  }
  std::string plugin = besideExecutable("zkt_plugin.so");
  if (!args.empty() && args[0] == "--plugin") {
    if (args.size() < 2) return usage("--plugin needs a path");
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
  if (command != "describe" && command != "call") return usage("unknown command " + command);

  int status = runSession(plugin, command, args, json);
  // A write that failed earlier may have left its reason in errno long since overwritten, so the
  // reason is given only when the last flush itself fails.
  errno = 0;
  std::cout.flush();
  if (!std::cout || fflush(stdout) != 0 || ferror(stdout)) {
    std::cerr << "zkthost: cannot write the output" << (errno ? std::string(": ") + strerror(errno) : "") << "\n";
    if (status != kHostFault) status = kFailed;
  }
  return status;
}
