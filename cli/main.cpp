// zkthost: loads the plug-in into our host and shows what it registered, calls one of its methods
// with arguments given on the command line, or runs a script of calls. When it is done it checks
// the host's ledger.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/call_command.h"
#include "cli/exit_status.h"
#include "cli/output.h"
#include "cli/script.h"
#include "cli/validate.h"
#include "host/host.h"

using namespace zkthost;

namespace {

const char kUsage[] =
    "usage: zkthost [--plugin PATH] describe [--json]\n"
    "       zkthost [--plugin PATH] call [--json] NAME [ARG...]\n"
    "       zkthost [--plugin PATH] call [--json] FolderItem.METHOD PATH [ARG...]\n"
    "       zkthost [--plugin PATH] run [--json] FILE\n"
    "       zkthost [--plugin PATH] validate [--json] [--verbose] [--fuzz SECONDS [--seed N] [--fuzz-skip NAME]...] [PLUGIN]\n"
    "       zkthost --help\n"
    "\n"
    "NAME is a global method, Class.Method for a shared method, or \"new Class\";\n"
    "FolderItem.METHOD calls an extension method on the folder item at PATH (nil for none).\n"
    "A by-reference argument takes its first value from its word; after the call its final value\n"
    "is shown: PARAM = V after the result line, or {\"result\": R, \"byref\": {\"PARAM\": V}} in JSON.\n"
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
    "  folderitems a path (relative to the working directory) or nil\n"
    "  variants    a number, text, nil, or an array int:1,2 double:1.5,2 string:a,b\n"
    "              object:CLASS,nil\n"
    "@FILE names a regular file of at most 2147483647 bytes.\n"
    "\n"
    "run makes the calls of a script in one host, one line each: [VAR =] NAME [ARG...] with the\n"
    "words of call, quoted with '...' or \"...\" where a word holds blanks. $VAR passes the value\n"
    "stored in VAR, the same host reference; a by-reference argument given as $VAR updates VAR.\n"
    "set VAR WORD stores a word, read later by the type of the parameter it is passed to. Blank\n"
    "lines and lines starting with # are skipped. Each call prints what call prints; an exception\n"
    "is printed and the run goes on (exit status 1); a line that cannot be run stops the run with\n"
    "its line number (exit status 2). At the end the variables are released and the ledger checked.\n"
    "\n"
    "validate checks a plug-in (PLUGIN, or the one --plugin names, or ours) as a strict host would\n"
    "before trusting it, each load and call in a child process of its own, and reports each check:\n"
    "passed, failed, warning or skipped. Its exit status is 0 when no check failed, 1 otherwise.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the plug-in raised an exception, could not be loaded or registered nothing, or the\n"
    "     output could not be written\n"
    "  2  bad usage: an unknown command, method or class, or an argument that does not fit\n"
    "  3  the host found a fault: a leaked or over-released reference, a handle of the wrong\n"
    "     kind, a record changed after registration (reported on standard error)\n";

// A mistake gets its message and the command forms, not the whole help.
int usage(const std::string &message) {
  const std::string_view forms(kUsage, std::string_view(kUsage).find("\n\n") + 1);
  std::cerr << "zkthost: " << message << "\n" << forms << "Run zkthost --help for the argument forms and exit statuses.\n";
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

bool registeredSomething(const Registry &registry) {
  return !registry.pluginClasses().empty() || !registry.extensions().empty() || !registry.globalMethods().empty();
}

int runCall(Host &host, const std::vector<std::string> &words, bool json) {
  if (words.empty()) return usage("call needs a method name");
  std::vector<Argument> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back({words[i], nullptr});
  CallOutcome call = makeCall(host, words[0], args);
  if (call.status == kUsageError) return usage(call.error);
  Output out(host, json);
  printCall(out, call);
  return call.status;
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
  } else if (command == "run") {
    if (args.size() != 1) return usage("run takes one script file");
    status = runScript(host, args[0], json);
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
  std::string plugin = defaultPlugin();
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
  if (command != "describe" && command != "call" && command != "run" && command != "validate")
    return usage("unknown command " + command);

  int status;
  if (command == "validate") {
    std::string error;
    status = validateCommand(plugin, args, json, &error);
    if (status == kUsageError) return usage(error);
  } else {
    status = runSession(plugin, command, args, json);
  }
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
