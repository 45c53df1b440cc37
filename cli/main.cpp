// zkthost: loads the plug-in into our host and shows what it registered, calls one of its methods
// with arguments given on the command line, or runs a script of calls. When it is done it checks
// the host's ledger.
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/call_command.h"
#include "cli/exit_status.h"
#include "cli/output.h"
#include "cli/script.h"
#include "cli/validate.h"
#include "host/call_boundary.h"
#include "host/host.h"
#include "host/starting_state.h"
#include "host/words/printable_text.h"
#include "host/words/words.h"

#ifndef ZKT_VERSION
#error "ZKT_VERSION must give the project's version"
#endif

using namespace zkthost;

namespace {

// Each line in forms must end in a newline, the last one too: appendForms steps from newline to
// newline and relies on finding one to finish.
struct CommandHelp {
  const char *name;
  const char *forms;  // usage lines
  const char *text;   // what the command does
};

const CommandHelp kCommands[] = {
    {"describe", "zkthost [OPTION...] describe [--json]\n",
     "describe shows what the plug-in registered: its classes with their properties and methods,\n"
     "the class extensions, the global methods, the records the host refused, the plug-in's\n"
     "version and the host version in use.\n"},
    {"call",
     "zkthost [OPTION...] call [--json] NAME [ARG...]\n"
     "zkthost [OPTION...] call [--json] FolderItem.METHOD PATH [ARG...]\n",
     "NAME is a global method, Class.Method for a shared method, or \"new Class\";\n"
     "FolderItem.METHOD calls an extension method on the folder item at PATH (nil for none).\n"
     "A by-reference argument takes its first value from its word; after the call its final value\n"
     "is shown: PARAM = V after the result line, or {\"result\": R, \"byref\": {\"PARAM\": V}} in JSON.\n"},
    {"run", "zkthost [OPTION...] run [--json] FILE\n",
     "run makes the calls of a script in one host, one line each (FILE - reads the script from\n"
     "standard input):\n"
     "  [VAR =] NAME [ARG...]          a call, with the words of call\n"
     "  [VAR =] $VAR.METHOD [ARG...]   a method of the object VAR holds\n"
     "  [VAR =] $VAR.PROPERTY          a property of the object VAR holds\n"
     "  set VAR WORD                   store a word, read later by the type of its parameter\n"
     "  set $VAR.PROPERTY WORD         write a property through its setter or field\n"
     "Words are quoted with '...' or \"...\" where they hold blanks; a zero byte in a word is bad\n"
     "usage. $VAR passes the value stored in VAR, the same host reference; a by-reference argument\n"
     "given as $VAR updates VAR; $VAR.PROPERTY passes the property's value. Blank lines and lines\n"
     "starting with # are skipped. Each call prints what call prints, after the number of the\n"
     "script line it answers (\"3: \" in text, {\"line\": 3, \"result\": R} in JSON); an exception is\n"
     "printed and the run goes on (exit status 1); a line that cannot be run stops the run with\n"
     "its line number (exit status 2). At the end the variables are released and the ledger checked.\n"},
    {"validate",
     "zkthost [--plugin PATH] validate [--json] [--verbose]\n"
     "        [--junit FILE] [--timeout SECONDS]\n"
     "        [--fuzz SECONDS [--seed N] [--fuzz-skip NAME]...] [PLUGIN]\n",
     "validate checks a plug-in (PLUGIN, or the one --plugin names, or ours) as a strict host would\n"
     "before trusting it, each load and batch of calls in a confined child process. Each check is\n"
     "passed, failed, warning, skipped or crashed; without --verbose only the checks that did not pass\n"
     "are shown, in full, then a count of those that passed. --fuzz SECONDS then calls everything with\n"
     "random arguments of their declared types (--seed N repeats a run, --fuzz-skip NAME leaves out\n"
     "methods of that name); a failure's details hold a run script for it. A file PLUGIN.validation\n"
     "beside the plug-in, when there is one, names methods to leave out of fuzzing or to fuzz with\n"
     "zero arguments only, each with its reason. --timeout bounds the whole run (default: 900 seconds\n"
     "more than --fuzz asks for); checks not reached fail the check \"timeout\". --junit FILE also\n"
     "writes the checks as a JUnit XML report. Its exit status is 0 when no check failed or crashed,\n"
     "1 otherwise; told to stop (SIGTERM, SIGINT, SIGHUP) it ends its children, removes its files and\n"
     "ends by that signal.\n"
     "validate judges a faulty plug-in: crashes (also at exit), hangs, leaks and over-releases,\n"
     "records out of rule or changed, misuse of the host's services, processes left running, and\n"
     "attempts to signal, trace or reach into the validator. It cannot judge a plug-in written to\n"
     "deceive it: that code runs in the child and can find and forge its report, or behave only\n"
     "when it is not being validated. Against that it confines each child, trusts a report only with\n"
     "a token made for that child and a clean exit after it, and judges crashes and hangs itself;\n"
     "a pass is evidence of a sound plug-in, not proof of an honest one.\n"},
    {"help", "zkthost help [COMMAND]\nzkthost help services\nzkthost COMMAND --help\n",
     "help shows the usage of one command, or all of this help; help services lists the names of the\n"
     "services the host serves, which --without takes.\n"},
};

const char kOptions[] =
    "Options, before the command:\n"
    "  --plugin PATH      the plug-in to load; a PATH without a slash names a file in the working\n"
    "                     directory (default: the plug-in beside zkthost, or the installed one)\n"
    "  --host-version V   the host version reported to the plug-in: a number such as 2013, 2012.5\n"
    "                     or 2011, or none for a host that reports no version (default 2013)\n"
    "  --without SERVICE  a host that lacks the service: its resolver answers null for the name,\n"
    "                     as an older host's does; may be given more than once (zkthost help\n"
    "                     services lists the names)\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show zkthost's version and exit\n";

const char kArguments[] =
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
    "@FILE names a regular file of at most 2147483647 bytes.\n";

const char kResults[] =
    "Results are printed one to a line. A string whose text would break the line, or that starts\n"
    "with a quote, is shown quoted with escapes; bytes that are not text are shown as hex:BYTES.\n"
    "JSON output is valid UTF-8: text that is not shows U+FFFD, its bytes are given exactly in\n"
    "\"hex\". An object with a Count and an item method shows its items, at most 10000 in one\n"
    "result, and then how many were left out.\n";

const char kExitStatus[] =
    "Exit status:\n"
    "  0  done\n"
    "  1  the plug-in raised an exception, could not be loaded or registered nothing, or the\n"
    "     output could not be written (or memory ran out)\n"
    "  2  bad usage: an unknown command, method or class, or an argument that does not fit\n"
    "  3  the host found a fault: a leaked or over-released reference, a handle of the wrong\n"
    "     kind, a record changed after registration (reported on standard error)\n";

// kResults spells the number out, so a changed kMaxItems stops the build until the text is changed
// with it.
static_assert(kMaxItems == 10000, "the help states the bound on items");

// Names match exactly, case included. An unknown name gives nullptr, which run turns into a usage
// error.
const CommandHelp *findCommand(std::string_view name) {
  for (const CommandHelp &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Usage lines appended to a usage block: the block's first line says "usage:".
void appendForms(std::string &out, std::string_view forms) {
  for (size_t start = 0; start < forms.size();) {
    size_t end = forms.find('\n', start);
    // The label and the indent are both seven characters wide, so the forms line up. An empty out
    // marks the first line, so a block must be started with an empty string and then passed on
    // from call to call. The piece taken includes its newline.
    out += (out.empty() ? "usage: " : "       ") + std::string(forms.substr(start, end + 1 - start));
    start = end + 1;
  }
}

// Every usage line.
std::string forms() {
  std::string out;
  for (const CommandHelp &c : kCommands) appendForms(out, c.forms);
  appendForms(out, "zkthost --version\n");
  return out;
}

// Joins the forms, the options, the text of the commands and the exit statuses. The argument and
// result sections follow call, ahead of run, whose words are read the same way. The entry for help
// itself appears among the forms but its text is left out.
std::string fullHelp() {
  std::string out = forms() + "\n" + kOptions + "\n";
  for (const CommandHelp &c : kCommands) {
    if (std::string_view(c.name) == "help") continue;
    out += c.text + std::string("\n");
    if (std::string_view(c.name) == "call") out += kArguments + std::string("\n") + kResults + "\n";
  }
  return out + kExitStatus;
}

std::string commandHelp(const CommandHelp &c) {
  std::string out;
  appendForms(out, c.forms);
  out += "\n" + std::string(c.text);
  const std::string_view name = c.name;
  // validate gets no options section: its own usage line shows --plugin, and run refuses
  // --host-version for it.
  if (name != "validate" && name != "help") out += "\n" + std::string(kOptions);
  if (name == "call" || name == "run") out += "\n" + std::string(kArguments) + "\n" + kResults;
  if (name != "help") out += "\n" + std::string(kExitStatus);
  return out;
}

// A mistake gets its message and the forms it concerns, not the whole help: the forms of the
// command it was made in, or every command's when there is none yet.
int usage(const std::string &message, const CommandHelp *command = nullptr) {
  std::string shown;
  if (command != nullptr) appendForms(shown, command->forms);
  else shown = forms();
  const std::string more = command != nullptr ? "zkthost " + std::string(command->name) + " --help" : "zkthost --help";
  standardError() << "zkthost: " << printableText(message) << "\n"
                  << shown << "Run " << more << " for the argument forms and exit statuses.\n";
  return kUsageError;
}

// An option of zkthost's own given after the command: where it goes.
std::optional<std::string> misplaced(const std::string &word, const std::string &command) {
  for (const char *option : {"--plugin", "--host-version", "--without"})
    if (word == option) {
      const char *value = word == "--plugin" ? " PATH" : word == "--without" ? " SERVICE" : " VERSION";
      return word + " goes before the command, as in zkthost " + word + value + " " + command;
    }
  return std::nullopt;
}

// The commands whose forms take `option` after their name, as "describe, call and run".
std::string commandsTaking(std::string_view option) {
  std::vector<std::string> names;
  for (const CommandHelp &c : kCommands) {
    const std::string_view forms = c.forms;
    for (size_t at = forms.find(option); at != std::string_view::npos; at = forms.find(option, at + 1)) {
      const size_t end = at + option.size();
      if (at > 0 && forms[at - 1] == '[' && end < forms.size() && (forms[end] == ']' || forms[end] == ' ')) {
        names.emplace_back(c.name);
        break;
      }
    }
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// zkthost's own folder, ending in a slash. The path the program was started by serves when it
// names the program itself rather than a link to it: one look at that path, where the system's
// answer through /proc/self/exe costs a walk through the process's entries there. A relative
// path is taken from the working directory, which nothing has changed yet.
std::string ownFolder() {
  std::string path;
  const auto *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  struct stat st;
  // lstat does not follow links, so a start through a symbolic link fails the regular-file test
  // and falls through to /proc/self/exe, which names the real file. Without that, the plug-in
  // would be looked for beside the link.
  if (started != nullptr && lstat(started, &st) == 0 && S_ISREG(st.st_mode)) {
    path = started;
    if (path[0] != '/') {
      char cwd[PATH_MAX];
      // When the working directory cannot be had, the empty path sends the search on to
      // /proc/self/exe.
      if (getcwd(cwd, sizeof cwd) == nullptr) path.clear();
      else path = std::string(cwd) + "/" + path;
    }
  }
  if (path.empty()) {
    char self[PATH_MAX];
    // readlink writes no terminator, so the path is built from the count it returns.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    path.assign(self, size_t(n));
  }
  // Keeps everything up to the last slash: "/opt/bin/zkthost" becomes "/opt/bin/", ready for a
  // file name to be appended.
  path.erase(path.rfind('/') + 1);
  return path;
}

#ifndef ZKT_INSTALLED_PLUGIN_FROM_BINDIR
#error "ZKT_INSTALLED_PLUGIN_FROM_BINDIR must name the installed plug-in relative to zkthost's folder"
#endif

// The plug-in beside zkthost, as in the build folder, or else where the install puts it.
std::string defaultPlugin() {
  const std::string folder = ownFolder();
  std::string beside = folder + "zkt_plugin.so";
  // Tests that the file exists, not that it loads. A broken plug-in beside zkthost is therefore
  // still chosen, and its load error is shown instead of the installed one being used silently.
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + ZKT_INSTALLED_PLUGIN_FROM_BINDIR;
}

// A plug-in path as every other path argument is read: a name without a slash is a file in the
// working directory, never a name for the loader's library search.
std::string pluginPath(const std::string &word) {
  return word.find('/') == std::string::npos ? "./" + word : word;
}

// A version as the host reports it: decimal digits with an optional fraction, or none.
bool parseHostVersion(const std::string &word, std::optional<double> *out) {
  if (word == "none") {
    *out = std::nullopt;
    return true;
  }
  const size_t dot = word.find('.');
  const std::string whole = word.substr(0, dot), fraction = dot == std::string::npos ? "" : word.substr(dot + 1);
  auto digits = [](const std::string &s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(fraction) || (dot != std::string::npos && fraction.empty()))
    return false;
  *out = readDecimalNumber(word)->value;
  return true;
}

bool knownService(const std::string &name) {
  for (const std::string &served : Host::serviceNames())
    if (served == name) return true;
  return false;
}

bool registeredSomething(const Registry &registry) {
  // A plug-in version or refused records alone do not count: there would be nothing to describe or
  // call.
  return !registry.pluginClasses().empty() || !registry.extensions().empty() || !registry.globalMethods().empty();
}

int runCall(Host &host, const std::vector<std::string> &words, bool json) {
  std::vector<Argument> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back({words[i], nullptr});
  CallOutcome call = makeCall(host, words[0], args);
  if (call.status == kUsageError) return usage(call.error, findCommand("call"));
  Output out(host, json, standardOutput());
  return printCall(out, call);
}

struct Session {
  std::string plugin;
  std::optional<double> hostVersion = 2013.0;
  std::vector<std::string> without;
  std::string command;
  std::vector<std::string> args;
  bool json = false;
};

// One session of the host: load, run the command, and check the ledger once every value the
// command held is gone.
int runSession(const Session &s) {
  const CommandHelp *command = findCommand(s.command);
  if (s.command == "describe" && !s.args.empty())
    return usage(misplaced(s.args[0], "describe")
                     .value_or(s.args[0].rfind("-", 0) == 0 ? "describe: unknown option " + s.args[0] + " (describe takes --json)"
                                                            : "describe takes no arguments but --json"),
                 command);
  if (s.command == "run" && s.args.size() != 1) return usage("run takes one script file", command);
  if (s.command == "call" && s.args.empty()) return usage("call needs a method name", command);
  routeStandardStreams();
  Host host;
  host.setVersion(s.hostVersion);
  for (const std::string &service : s.without) host.setWithout(service);
  std::string error;
  if (!host.loadModule(s.plugin, &error)) {
    standardError() << "zkthost: " << printableText(error) << "\n";
    return kFailed;
  }
  int status;
  if (!registeredSomething(host.registry())) {
    standardError() << "zkthost: " << printableText(s.plugin) << " registered nothing\n";
    for (const std::string &d : host.registry().diagnostics()) standardError() << "refused: " << printableText(d) << "\n";
    status = kFailed;
  } else if (s.command == "describe") {
    Output(host, s.json, standardOutput()).describe();
    status = kDone;
  } else if (s.command == "run") {
    status = runScript(host, s.args[0], s.json);
  } else {
    status = runCall(host, s.args, s.json);
  }
  host.checkRecords();
  std::string report = host.ledgerReport();
  if (!report.empty()) {
    standardError() << "zkthost: the host found faults:\n" << printableLines(report);
    status = kHostFault;
  }
  return status;
}

int run(std::vector<std::string> args) {
  Session s;
  s.plugin = defaultPlugin();
  bool hostVersionGiven = false;
  // Options before the command.
  while (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    const std::string option = args[0];
    if (option == "--help" || option == "-h") {
      standardOutput() << fullHelp();
      return kDone;
    }
    if (option == "--version") {
      standardOutput() << "zkthost " ZKT_VERSION "\n";
      return kDone;
    }
    if (option != "--plugin" && option != "--host-version" && option != "--without") {
      // An option of a command given before it: say where it goes.
      const std::string takers = commandsTaking(option);
      if (!takers.empty() && args.size() > 1 && findCommand(args[1]) != nullptr)
        return usage(option + " is an option of " + takers + ": it goes after the command, as in zkthost " + args[1] +
                         " " + option,
                     findCommand(args[1]));
      if (!takers.empty())
        return usage(option + " is an option of " + takers + ": it goes after the command");
      return usage("unknown option " + option);
    }
    if (args.size() < 2)
      return usage(option + " needs " +
                   (option == "--plugin" ? "a path" : option == "--without" ? "a service name" : "a version"));
    if (option == "--plugin") {
      s.plugin = pluginPath(args[1]);
    } else if (option == "--without") {
      if (!knownService(args[1]))
        return usage("--without: the host serves no service named " + args[1] +
                     " (zkthost help services lists them)");
      s.without.push_back(args[1]);
    } else {
      if (!parseHostVersion(args[1], &s.hostVersion))
        return usage("--host-version takes a number such as 2012.5, or none: " + args[1]);
      hostVersionGiven = true;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("no command");
  s.command = args[0];
  args.erase(args.begin());
  const CommandHelp *command = findCommand(s.command);
  if (command == nullptr) return usage("unknown command " + s.command);
  if (s.command == "help") {
    if (args.size() > 1) return usage("help takes one command at most", command);
    if (args.empty()) {
      standardOutput() << fullHelp();
      return kDone;
    }
    if (args[0] == "services") {
      for (const std::string &name : Host::serviceNames()) standardOutput() << name << "\n";
      return kDone;
    }
    const CommandHelp *about = findCommand(args[0]);
    if (about == nullptr) return usage("unknown command " + args[0], command);
    standardOutput() << commandHelp(*about);
    return kDone;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    if (args.size() > 1) return usage(args[0] + " takes nothing after it", command);
    standardOutput() << commandHelp(*command);
    return kDone;
  }
  if (!args.empty() && args[0] == "--json") {
    s.json = true;
    args.erase(args.begin());
  }
  s.args = std::move(args);
  if (s.command == "validate") {
    if (hostVersionGiven)
      return usage("validate tries the host versions itself; --host-version is for the other commands", command);
    if (!s.without.empty())
      return usage("validate tries hosts without each service itself; --without is for the other commands", command);
    std::string error;
    const int status = validateCommand(s.plugin, s.args, s.json, &error);
    return status == kUsageError ? usage(error, command) : status;
  }
  return runSession(s);
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that went away is a write that failed, reported below, not a death by signal.
  signal(SIGPIPE, SIG_IGN);
  // What zkthost relies on is taken now, before a plug-in can change it: the starting folder,
  // standard output and error, the signal dispositions.
  takeStartingState();
  CallBoundary::beforeEndedReport([] { standardOutput().flush(); });
  int status;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc &) {
    standardError() << "zkthost: out of memory\n";
    return kFailed;
  }
  // A write that failed earlier may have left its reason in errno long since overwritten, so the
  // reason is given only when the last flush itself fails.
  errno = 0;
  if (!standardOutput().flush()) {
    standardError() << "zkthost: cannot write the output" << (errno ? std::string(": ") + strerror(errno) : "") << "\n";
    if (status != kHostFault) status = kFailed;
  }
  return status;
}
