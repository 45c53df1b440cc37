#include "validator/validate.h"

#include <stdlib.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "host/address_sanitizer.h"
#include "host/registration/case_folding.h"
#include "host/services/folder_items.h"
#include "host/services/services.h"
#include "host/test_controls.h"
#include "host/words/words.h"
#include "validator/argument_values.h"
#include "validator/child_process.h"
#include "validator/elf_exports.h"
#include "validator/record_rules.h"
#include "validator/registration_capture.h"
#include "validator/validation_profile.h"

namespace zkthost {
namespace {

using namespace std::chrono_literals;

// Loading and registering takes milliseconds; the limits leave room for slow machines and the
// sanitizers.
constexpr auto kLoadLimit = 20s;
constexpr auto kCallLimit = 5s;
// A fuzz batch makes calls for this long, then reports; its child has kCallLimit more to finish.
constexpr auto kBatchTime = 500ms;
constexpr int kBatchCalls = 400;
// The checks of the surface share a child this many at a time; a batch where anything goes wrong
// is judged again one check per child.
constexpr size_t kSurfaceBatch = 64;
// Of the checks the whole run's time limit left out, this many are named.
constexpr size_t kUnreachedNamed = 10;

const char kNotRegistered[] = "the module did not load and register";

// Puts newlines between the lines and none at the end, so the result can be followed by more text;
// an empty list gives an empty text.
std::string Lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// --- What was registered that can be called: one target per check of the surface.

enum class Kind { Global, Shared, Method, Extension, New, Property };

// Names a callable thing by class and position rather than by pointer, because each child loads
// the plug-in anew and has to look it up in its own registry.
struct Target {
  Kind kind;
  std::string className;   // empty for a global method
  size_t index = 0;        // into the registry's table of that kind
  std::string label;       // the check's name
  std::string methodName;  // for --fuzz-skip; the class for New and Property
};

// Each field with its length before it, so that no byte of a name the plug-in chose can shift them.
std::string EncodeTarget(const Target &t) {
  // A constructor of class A becomes "1:41:A1:05:new A1:A": kind 4, class "A", index 0, label "new
  // A", method name "A".
  std::string out;
  for (const std::string &field : {std::to_string(int(t.kind)), t.className, std::to_string(t.index), t.label,
                                   t.methodName})
    out += std::to_string(field.size()) + ":" + field;
  return out;
}

// The inverse of EncodeTarget. The text comes from a process that ran plug-in code, so each length
// and number is tested before it is used, and `out` is written only when everything passed.
bool DecodeTarget(const std::string &text, Target *out) {
  std::vector<std::string> f;
  for (size_t at = 0; at < text.size() && f.size() < 5;) {
    const size_t colon = text.find(':', at);
    // A length needs one to nine digits. The upper bound keeps std::stoul below from overflowing,
    // which would throw.
    if (colon == std::string::npos || colon == at || colon - at > 9) return false;
    const std::string digits = text.substr(at, colon - at);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t length = std::stoul(digits);
    // Compares with what is left after the colon instead of adding the length to a position, so
    // the sum cannot run past the text.
    if (length > text.size() - colon - 1) return false;
    f.push_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  // The kind is a single digit from 0 to 5, matching the six values of Kind, so a new kind needs
  // this bound raised. The index must have one to nine digits, again so that std::stoul does not
  // throw.
  if (f.size() != 5 || f[0].size() != 1 || f[0][0] < '0' || f[0][0] > '5' || f[2].empty() || f[2].size() > 9 ||
      f[2].find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = {Kind(f[0][0] - '0'), f[1], size_t(std::stoul(f[2])), f[3], f[4]};
  return true;
}

// The order is part of the fuzzer's reproducibility: a seed picks targets by their position in
// this list, so reordering it makes an old seed produce other calls.
std::vector<Target> TargetsOf(const Registry &registry) {
  std::vector<Target> out;
  for (const ClassInfo *cls : registry.pluginClasses()) {
    // A class has one constructor target, so its index stays 0 and is not used.
    out.push_back({Kind::New, cls->name, 0, "new " + cls->name, cls->name});
    for (size_t i = 0; i < cls->properties.size(); ++i)
      out.push_back({Kind::Property, cls->name, i, "property " + cls->name + "." + cls->properties[i].name,
                     cls->properties[i].name});
    for (size_t i = 0; i < cls->methods.size(); ++i)
      out.push_back({Kind::Method, cls->name, i, "method " + cls->name + "." + cls->methods[i].text,
                     cls->methods[i].declaration.name});
    for (size_t i = 0; i < cls->sharedMethods.size(); ++i)
      out.push_back({Kind::Shared, cls->name, i, "shared " + cls->name + "." + cls->sharedMethods[i].text,
                     cls->sharedMethods[i].declaration.name});
  }
  for (const ExtensionInfo &e : registry.extensions()) {
    const ClassInfo *cls = registry.findClass(e.className);
    // An extension whose class the registry cannot find has no method table to index, so it adds
    // no targets.
    if (cls == nullptr) continue;
    // The index is the position among all extension methods of the class, which is how CallTarget
    // looks it up. With firstMethod 2 and methodCount 3 the indexes are 2, 3 and 4.
    for (size_t i = e.firstMethod; i < e.firstMethod + e.methodCount && i < cls->extensionMethods.size(); ++i)
      out.push_back({Kind::Extension, cls->name, i, "extension " + cls->name + "." + cls->extensionMethods[i].text,
                     cls->extensionMethods[i].declaration.name});
  }
  const auto &globals = registry.globalMethods();
  for (size_t i = 0; i < globals.size(); ++i)
    out.push_back({Kind::Global, "", i, "call " + globals[i].text, globals[i].declaration.name});
  return out;
}


// Compares the record behind each handle a call returned or was given with the host's own copy
// of it: a word the plug-in changed (a block's size, a string's length) is a fault of the ledger,
// which the checks after the call report.
void VerifyHandles(Host &host, const std::vector<Value> &handles) {
  Ledger &ledger = host.ledger();
  for (const Value &v : handles) {
    const void *handle = v.handle();
    if (handle == nullptr) continue;
    const std::optional<HandleKind> kind = ledger.kindOf(handle);
    if (!kind) continue;  // not alive: the ledger saw to that when it went
    if (*kind == HandleKind::Array)
      ledger.arrayIntact(static_cast<const ArrayRecord *>(handle), "a handle the call returned or was given");
    else
      ledger.verified(handle, *kind);
  }
}

// What a caller of CallTarget is told once the arguments are made and before anything of the
// plug-in runs: the script line and whether a script can give it exactly. Answering false stops
// there, having drawn from `random` just what the call would have drawn.
using BeforeCall = std::function<bool(const std::string &line, bool writable)>;

// One call of a target, its arguments nil or zero (`random` null) or random. `line` is the run
// script line that makes it, when a script can. Returns what went wrong, or nothing.
std::string CallTarget(Host &host, const Target &t, std::mt19937_64 *random, const std::string &scratch,
                       std::string *line, bool *writable, const BeforeCall &beforeCall = nullptr) {
  auto before = [&] { return !beforeCall || beforeCall(*line, *writable); };
  *writable = true;
  const Registry &registry = host.registry();
  const ClassInfo *cls = t.className.empty() ? nullptr : registry.findClass(t.className);
  if (!t.className.empty() && cls == nullptr) return "the class " + t.className + " is not registered this time";
  std::string problem;
  {
    const MethodInfo *method = nullptr;
    switch (t.kind) {
      case Kind::Global:
        if (t.index < registry.globalMethods().size()) method = &registry.globalMethods()[t.index];
        break;
      case Kind::Shared:
        if (t.index < cls->sharedMethods.size()) method = &cls->sharedMethods[t.index];
        break;
      case Kind::Method:
        if (t.index < cls->methods.size()) method = &cls->methods[t.index];
        break;
      case Kind::Extension:
        if (t.index < cls->extensionMethods.size()) method = &cls->extensionMethods[t.index];
        break;
      case Kind::New: {
        *line = "x = new " + cls->name;
        if (!before()) return "";
        Value object = host.newObject(cls->name);
        if (object.isNil()) return "the host could not make an object of the class";
        VerifyHandles(host, {object});
        break;  // released here: the destructor runs
      }
      case Kind::Property: {
        *writable = false;
        if (t.index >= cls->properties.size()) return "the property is not registered this time";
        const PropertyInfo &p = cls->properties[t.index];
        *line = "(property " + cls->name + "." + p.name + ")";
        DrawnArgument written;
        if (p.writable) written = MakeArgument(host, TypeRef{p.type, "", false}, random, scratch);
        if (!before()) return "";
        Value object = host.newObject(cls->name);
        if (object.isNil()) return "the host could not make an object of the class";
        {
          CallResult got = host.getProperty(object, p.name);
          if (!got.ok()) return "the host could not read it: " + got.error;
          VerifyHandles(host, {object, got.result});
        }
        if (p.writable) {
          CallResult set = host.setProperty(object, p.name, written.value);
          if (!set.ok()) return "the host could not write it: " + set.error;
          CallResult again = host.getProperty(object, p.name);
          if (!again.ok()) return "the host could not read it back: " + again.error;
          VerifyHandles(host, {object, written.value, again.result});
        }
        break;
      }
    }
    if (t.kind != Kind::New && t.kind != Kind::Property) {
      if (method == nullptr) return "the method is not registered this time";
      std::vector<DrawnArgument> args;
      std::vector<std::string> words;
      // The object the method is called on: a folder item like any argument for the host's
      // FolderItem, otherwise a new object of the class, made once nothing is to be drawn any more.
      DrawnArgument self;
      const bool onObject = t.kind == Kind::Method || t.kind == Kind::Extension;
      const bool onFolderItem = onObject && equalsIgnoreCase(cls->name, "FolderItem");
      if (onFolderItem) {
        self = MakeArgument(host, TypeRef{BaseType::FolderItem, "", false}, random, scratch);
        words.push_back(self.word);
        *writable = *writable && self.writable;
      } else if (onObject) {
        *writable = false;  // a script calls extension methods of FolderItem only
      }
      for (const Parameter &p : method->declaration.params) {
        args.push_back(MakeArgument(host, p.type, random, scratch));
        words.push_back(args.back().word);
        *writable = *writable && args.back().writable;
      }
      const std::string name = t.kind == Kind::Global      ? method->declaration.name
                               : t.kind == Kind::Shared    ? cls->name + "." + method->declaration.name
                               : t.kind == Kind::Extension ? cls->name + "." + method->declaration.name
                                                           : "(" + cls->name + " method) " + method->declaration.name;
      bool exact = false;
      *line = scriptLine(name, words, &exact);
      *writable = *writable && exact;
      if (!before()) return "";
      if (onObject && !onFolderItem) {
        self.value = host.newObject(cls->name);
        if (self.value.isNil()) return "the host could not make an object of the class";
      }
      std::vector<Value> values;
      for (DrawnArgument &a : args) values.push_back(a.value);
      args.clear();
      CallResult r = host.invoke(*method, values, onObject ? &self.value : nullptr);
      if (!r.ok()) return "the host could not make the call: " + r.error;
      // `values` now holds what by-reference parameters came back with.
      VerifyHandles(host, values);
      VerifyHandles(host, {self.value, r.result, r.exception});
    }
  }
  const std::vector<std::string> changed = registry.recordProblems();
  if (!changed.empty()) problem = "the registered records changed:\n" + Lines(changed);
  const std::string ledger = host.ledgerReport();
  if (!ledger.empty())
    problem += (problem.empty() ? "" : "\n") + std::string("the reference ledger does not balance:\n") + ledger;
  return problem;
}

// One call line of a fuzz batch as the parent received it, before its call was made.
struct CallLine {
  std::string text;
  bool writable = true;  // a script gives the call exactly
};

const char kScratchText[] = "scratch file of zkthost validate\n";

// A word for a POSIX shell that stands for `text` whatever it holds.
std::string ShellWord(const std::string &text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// How to make a failure again: the lines of a run script, and, when they name the scratch folder
// (which validate removes when it ends), first the shell line that makes it as each batch found it.
std::string ScriptBlock(const std::string &plugin, const std::string &scratchFile, const std::string &comment,
                        const std::vector<CallLine> &lines) {
  const std::string folder = scratchFile.substr(0, scratchFile.rfind('/'));
  const bool namesScratch = std::any_of(lines.begin(), lines.end(),
                                        [&](const CallLine &l) { return l.text.find(folder) != std::string::npos; });
  const bool writable = std::all_of(lines.begin(), lines.end(), [](const CallLine &l) { return l.writable; });
  std::string out = "to reproduce: ";
  if (namesScratch) {
    std::string text = kScratchText;
    text.pop_back();
    out += "make the scratch folder the script names, which validate removed when it ended, with the shell line\n"
           "mkdir -p " + ShellWord(folder) + " && printf '%s\\n' " + ShellWord(text) + " > " +
           ShellWord(scratchFile) + "\nthen ";
  }
  out += "zkthost --plugin " + plugin +
         " run SCRIPT, with SCRIPT holding the lines between the marks\n--- script ---\n# " + comment + "\n";
  if (!writable)
    out +=
        "# a script cannot give every value of this call exactly (NaN, infinity, an object's own method or property)\n";
  for (const CallLine &l : lines) out += l.text + "\n";
  return out + "--- end ---";
}

// The scratch folder as validate made it: only its scratch file, with the bytes it was made with.
// Each fuzz batch and each replay of one starts from it, so that what one plug-in call did to the
// folder does not carry over into a batch it was not part of, and a script's shell line makes
// what the batch found.
void ResetScratch(const std::string &scratchFile) {
  const std::filesystem::path folder = std::filesystem::path(scratchFile).parent_path();
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, ignored))) {
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  } else {
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directory(folder, ignored);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  }
  std::ofstream(scratchFile) << kScratchText;
}

// --- The context the rows share.

struct Context {
  std::string path;
  ValidateOptions options;
  ValidationProfile profile;
  std::chrono::steady_clock::time_point runEnd;
  std::vector<std::string> unreached;  // checks the run's time limit left out
  std::string scratchFile;
  // In the order they are reported, which is the order the rows append them.
  std::vector<CheckResult> results;
  // From the registration child, when it could be trusted.
  bool registrationRan = false;
  // Kept apart from `results` because the five rows made by one load are not neighbours in the
  // table; each row copies its own result when its turn comes.
  std::vector<CheckResult> registrationChecks;
  // True when the child's report could be relied on and both loading and the entry point passed.
  // Faulty records alone do not clear it.
  bool registered = false;
  // The text of the first load, which SecondLoad compares with its own.
  std::string summary;
  std::vector<Target> targets;
};

// `run` is given its own row, so one function can serve several rows and tell them apart by name.
struct CheckRow {
  const char *name;
  const char *description;
  void (*run)(Context &, const CheckRow &);
};

// Takes the name separately because a row can yield several results, such as one for each withheld
// service.
void Skip(Context &c, const CheckRow &row, const std::string &name, const std::string &why) {
  c.results.push_back({name, row.description, Result::Skipped, why});
}

// A child of this run, bounded by the run's end.
ChildRun InChild(const Context &c, const std::vector<ExpectedCheck> &expected,
                 const std::function<void(ChildReport &)> &work, std::chrono::milliseconds limit) {
  return RunChecksInChild(expected, work, limit, c.runEnd);
}

// The checks of a child, unless the run ended before it did: those are noted as not reached.
void Add(Context &c, ChildRun run) {
  if (run.stopped) return;
  for (CheckResult &r : run.checks)
    if (run.outOfTime)
      c.unreached.push_back(r.name);
    else
      c.results.push_back(std::move(r));
}

// --- The registration child: the first five rows judge one load against a complete host.

const char *const kRegistrationRows[] = {"loads", "entry-point", "version-first", "records", "instance-sizes"};

// Runs in the child and answers all five registration rows on each path through it, so none is
// left open when an early step fails.
void RegisterWithCompleteHost(const std::string &path, ChildReport &report) {
  Host host;
  std::vector<CapturedRecord> records;
  ModuleImage image;
  std::string error;
  const Loaded loaded = LoadAndCapture(host, path, &records, &image, &error);
  // A module that was mapped but has no entry point passes "loads" and fails "entry-point", which
  // keeps the two causes apart.
  report.check("loads", loaded == Loaded::NotLoadable ? Result::Failed : Result::Passed,
               loaded == Loaded::NotLoadable ? error : "");
  if (loaded == Loaded::NotLoadable)
    report.check("entry-point", Result::Skipped, "the module does not load");
  else
    report.check("entry-point", loaded == Loaded::Yes ? Result::Passed : Result::Failed,
                 loaded == Loaded::Yes ? "" : error);
  if (loaded != Loaded::Yes) {
    for (const char *name : {"version-first", "records", "instance-sizes"})
      report.check(name, Result::Skipped, kNotRegistered);
    return;
  }
  const std::string versionFault = VersionFault(records);
  report.check("version-first", versionFault.empty() ? Result::Passed : Result::Failed, versionFault);
  const std::vector<std::string> faults = RecordFaults(records, image, host.registry());
  size_t classes = 0, methods = 0;
  for (const CapturedRecord &r : records) {
    classes += r.kind == CapturedRecord::Kind::Class;
    methods += r.kind == CapturedRecord::Kind::Method;
  }
  report.check("records", faults.empty() ? Result::Passed : Result::Failed,
               faults.empty() ? std::to_string(classes) + " class(es), " + std::to_string(methods) + " global method(s)"
                              : Lines(faults));
  const InstanceSizes sizes = CheckInstanceSizes(records);
  report.check("instance-sizes", sizes.unrounded.empty() ? Result::Passed : Result::Failed,
               sizes.unrounded.empty() ? sizes.received : "not multiples of 16: " + Lines(sizes.unrounded));
  // The summary and the targets are sent even when the records or sizes failed, so the later rows
  // can still call what was registered.
  report.value("summary", RecordSummary(records, image));
  for (const Target &t : TargetsOf(host.registry())) report.value("target", EncodeTarget(t));
}

// Declared here and defined after the table, because it takes the descriptions of its rows from
// there.
void RunRegistration(Context &c);

void RegistrationRow(Context &c, const CheckRow &row) {
  if (!c.registrationRan) RunRegistration(c);
  for (const CheckResult &r : c.registrationChecks)
    if (r.name == row.name) c.results.push_back(r);
  if (c.registrationChecks.empty()) c.unreached.push_back(row.name);
}

// Reads the file without loading it, so it needs no child and gives a verdict even when
// registration failed.
void SoleEntryPoint(Context &c, const CheckRow &row) {
  CheckResult r{row.name, row.description, Result::Passed, ""};
  std::string error;
  const auto exports = ReadElfExports(c.path, &error);
  if (!exports) {
    r.result = Result::Failed;
    r.details = error;
  } else {
    std::vector<std::string> others;
    // A missing REALPluginMain is not a fault here; the "entry-point" row judges that.
    for (const std::string &f : exports->functions)
      if (f != "REALPluginMain") others.push_back(f);
    if (!others.empty()) {
      r.result = Result::Failed;
      r.details = "also exports the functions:\n" + Lines(others);
    } else if (!exports->data.empty()) {
      // Extra data is only a warning, and it is looked at only when no extra function was found.
      r.result = Result::Warning;
      r.details = "exports data besides the entry point:\n" + Lines(exports->data);
    } else {
      r.details = "exports " + std::to_string(exports->functions.size()) + " function(s) and nothing else";
    }
  }
  c.results.push_back(r);
}

// A load against a host that knows no service (`service` null) or lacks one.
void RegisterWithout(const std::string &path, const char *service, const std::string &name, ChildReport &report) {
  Host host;
  HostControls controls(host);
  if (service != nullptr) {
    controls.withhold(service);
  } else {
    // Knowing no service includes not knowing the host's version, so that is cleared along with
    // each entry of the service table.
    host.setVersion(std::nullopt);
    for (int i = 0; i < int(Service::Count); ++i) controls.withhold(serviceTable()[i].name);
  }
  std::vector<CapturedRecord> records;
  ModuleImage image;
  std::string error;
  // A missing service is no excuse for failing to load: the entry point still has to return.
  if (LoadAndCapture(host, path, &records, &image, &error) != Loaded::Yes) {
    report.check(name, Result::Failed, error);
    return;
  }
  std::vector<std::string> faults = RecordFaults(records, image, host.registry());
  // Without any service even a version report counts as a registration that went through. With a
  // single service missing, registrations are allowed and just have to be free of faults.
  if (service == nullptr && !records.empty())
    faults.push_back(std::to_string(records.size()) + " registration(s) went through");
  report.check(name, faults.empty() ? Result::Passed : Result::Failed,
               faults.empty() ? std::to_string(records.size()) + " registration(s)" : Lines(faults));
}

void NoServices(Context &c, const CheckRow &row) {
  if (!c.registered) return Skip(c, row, row.name, kNotRegistered);
  Add(c, InChild(
            c, {{row.name, row.description}},
            [&](ChildReport &report) { RegisterWithout(c.path, nullptr, row.name, report); }, kLoadLimit));
}

void Withhold(Context &c, const CheckRow &row) {
  for (int i = 0; i < int(Service::Count); ++i) {
    const char *service = serviceTable()[i].name;
    const std::string name = std::string(row.name) + " " + service;
    if (!c.registered) {
      Skip(c, row, name, kNotRegistered);
      continue;
    }
    Add(c, InChild(
              c, {{name, row.description}},
              [&](ChildReport &report) { RegisterWithout(c.path, service, name, report); }, kLoadLimit));
  }
}

// In a child: loads the plug-in into `host`, filling `records` and `image` when given; false, with
// `check` failed for the reason, when it does not register.
bool LoadForCheck(Host &host, const std::string &path, ChildReport &report, const std::string &check,
                  std::vector<CapturedRecord> *records = nullptr, ModuleImage *image = nullptr) {
  // These take the results when the caller has no use for them, since LoadAndCapture is given
  // somewhere to write in either case.
  std::vector<CapturedRecord> ownRecords;
  ModuleImage ownImage;
  std::string error;
  if (LoadAndCapture(host, path, records ? records : &ownRecords, image ? image : &ownImage, &error) == Loaded::Yes)
    return true;
  report.check(check, Result::Failed, error);
  return false;
}

void SecondLoad(Context &c, const CheckRow &row) {
  if (!c.registered) return Skip(c, row, row.name, kNotRegistered);
  ChildRun second = InChild(
      c, {{row.name, row.description}},
      [&](ChildReport &report) {
        Host host;
        std::vector<CapturedRecord> records;
        ModuleImage image;
        if (!LoadForCheck(host, c.path, report, row.name, &records, &image)) return;
        report.value("summary", RecordSummary(records, image));
        report.check(row.name, Result::Passed);
      },
      kLoadLimit);
  if (second.stopped || second.outOfTime) return Add(c, std::move(second));
  CheckResult r = second.checks.front();
  if (second.trusted && r.result == Result::Passed) {
    const std::string again = second.lastValue("summary");
    if (again != c.summary) {
      r.result = Result::Failed;
      std::istringstream a(c.summary), b(again);
      int line = 0;
      std::string la, lb;
      for (;;) {
        ++line;
        const bool moreA = bool(std::getline(a, la)), moreB = bool(std::getline(b, lb));
        if (!moreA) la = "(no more records)";
        if (!moreB) lb = "(no more records)";
        if (la != lb || (!moreA && !moreB)) break;
      }
      r.details = "the records differ from line " + std::to_string(line) + ":\nfirst:  " + la + "\nsecond: " + lb;
    } else {
      r.details = "the same " + std::to_string(std::count(c.summary.begin(), c.summary.end(), '\n')) + " record lines";
    }
  }
  c.results.push_back(r);
}

// The checks of the surface in the order the targets were registered, kSurfaceBatch to a child,
// each call followed by the host's checks. A child stops at its first failure, and the next child
// goes on after it; a child that crashed, hung or spoiled its report has each of its checks
// judged again in a child of its own, so that one call's fault is never blamed on another.
void Surface(Context &c, const CheckRow &row, Kind kind) {
  if (!c.registered) return Skip(c, row, row.name, kNotRegistered);
  std::vector<const Target *> targets;
  for (const Target &t : c.targets)
    if (t.kind == kind) targets.push_back(&t);
  auto run = [&](size_t first, size_t end) {
    std::vector<ExpectedCheck> expected;
    for (size_t i = first; i < end; ++i) expected.push_back({targets[i]->label, row.description});
    return InChild(
        c, expected,
        [&](ChildReport &report) {
          Host host;
          std::vector<CapturedRecord> records;
          ModuleImage image;
          std::string error;
          if (LoadAndCapture(host, c.path, &records, &image, &error) != Loaded::Yes) {
            for (const ExpectedCheck &e : expected) report.check(e.name, Result::Failed, error);
            return;
          }
          for (size_t i = first; i < end; ++i) {
            std::string line;
            bool writable;
            const std::string problem = CallTarget(host, *targets[i], nullptr, c.scratchFile, &line, &writable);
            report.check(targets[i]->label, problem.empty() ? Result::Passed : Result::Failed, problem);
            if (!problem.empty()) return;
          }
        },
        kCallLimit);
  };
  for (size_t next = 0; next < targets.size();) {
    if (stopSignal() != 0) return;
    const size_t end = std::min(next + kSurfaceBatch, targets.size());
    ChildRun batch = run(next, end);
    if (batch.stopped) return;
    if (batch.outOfTime) {
      for (size_t i = next; i < targets.size(); ++i) c.unreached.push_back(targets[i]->label);
      return;
    }
    if (!batch.trusted && end - next > 1) {
      for (size_t i = next; i < end; ++i) {
        ChildRun alone = run(i, i + 1);
        if (alone.outOfTime) {
          for (size_t j = i; j < targets.size(); ++j) c.unreached.push_back(targets[j]->label);
          return;
        }
        Add(c, std::move(alone));
      }
      next = end;
      continue;
    }
    size_t i = next;
    for (; i < end && (!batch.trusted || batch.reported[i - next]); ++i) c.results.push_back(batch.checks[i - next]);
    // A trusted child reports in order and stops after a failure; nothing reported at all is a
    // failure of its own.
    if (i == next) c.results.push_back(batch.checks.front()), ++i;
    next = i;
  }
}

// A row's function has no parameter for the kind, so each of these six passes its own to Surface.
void Constructors(Context &c, const CheckRow &row) { Surface(c, row, Kind::New); }
void Properties(Context &c, const CheckRow &row) { Surface(c, row, Kind::Property); }
void Methods(Context &c, const CheckRow &row) { Surface(c, row, Kind::Method); }
void SharedMethods(Context &c, const CheckRow &row) { Surface(c, row, Kind::Shared); }
void ExtensionMethods(Context &c, const CheckRow &row) { Surface(c, row, Kind::Extension); }
void GlobalMethods(Context &c, const CheckRow &row) { Surface(c, row, Kind::Global); }

// Random sizes ask for up to 2 GB at a time, which the plug-in must answer with its out-of-memory
// exception rather than with the machine's memory: a fuzz child gets 256 MB of data, the room of
// a modest host, which bounds what each batch child may take (and so what fuzzing needs). The
// sanitizers map their shadow memory as data, so their builds go without the limit.
void LimitMemory() {
#if !defined(ZKT_ADDRESS_SANITIZER)
  constexpr rlim_t kRoom = rlim_t(256) << 20;
  const rlimit limit{kRoom, kRoom};
  setrlimit(RLIMIT_DATA, &limit);
#endif
}

// The clock stands in when the system gives no random bytes. The remainder keeps the seed below
// 1000000000, so at most nine digits.
uint64_t FreshSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
    seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed % 1000000000;
}

// Gives each batch its own generator, so any batch can be replayed without running those before
// it. Seed 7 with batch 2 starts from 7000023.
std::mt19937_64 BatchRandom(uint64_t seed, uint64_t batch) { return std::mt19937_64(seed * 1000003 + batch); }

// The random numbers a call of `t` draws from: none for a method the profile has fuzzed with nil
// and zero arguments only.
std::mt19937_64 *DrawsFor(const Context &c, const Target &t, std::mt19937_64 *random) {
  return c.profile.zeroes(t.methodName) ? nullptr : random;
}

// How call `failing` of a batch ends when the batch is made again in a fresh host with only the
// calls before it that `made` names (in order) made as well; the others only draw their
// arguments, so that every call draws what it drew in the batch.
Result Replay(const Context &c, const std::vector<size_t> &chosen, uint64_t seed, uint64_t batch,
              const std::vector<size_t> &made, size_t failing) {
  ResetScratch(c.scratchFile);
  const ChildRun run = InChild(
      c, {{"replay", ""}},
      [&](ChildReport &report) {
        Host host;
        if (!LoadForCheck(host, c.path, report, "replay")) return;
        LimitMemory();
        std::mt19937_64 random = BatchRandom(seed, batch);
        size_t next = 0;  // into `made`
        for (size_t i = 0; i <= failing; ++i) {
          const Target &t = c.targets[chosen[random() % chosen.size()]];
          const bool make = i == failing || (next < made.size() && made[next] == i);
          if (make && i != failing) ++next;
          std::string line;
          bool writable;
          const std::string problem = CallTarget(host, t, DrawsFor(c, t, &random), c.scratchFile, &line, &writable,
                                                 [&](const std::string &, bool) {
                                                   if (i == failing) report.value("failing", "");
                                                   return make;
                                                 });
          // A call before the failing one that fails ends the replay otherwise than the batch.
          if (i == failing || !problem.empty())
            return report.check("replay", problem.empty() ? Result::Passed
                                          : i == failing    ? Result::Failed
                                                            : Result::Skipped,
                                problem);
        }
      },
      kCallLimit);
  const Result result = run.checks.front().result;
  // So does a crash or a hang before the failing call was reached.
  const bool reached = std::any_of(run.values.begin(), run.values.end(),
                                   [](const auto &v) { return v.first == "failing"; });
  return result == Result::Passed || reached ? result : Result::Skipped;
}

// The fewest of the calls before call `failing` of a batch that, replayed with it, still make it
// end as it did (`ended`): of the calls kept, halves, then quarters and so on down to single
// calls are left out while the replay still ends so. Nothing when even the whole batch does not;
// bounded by kShortenReplays replays, kShortenTime and the end of the run, after which what is
// kept so far is the answer.
constexpr int kShortenReplays = 96;
constexpr auto kShortenTime = 30s;
std::optional<std::vector<size_t>> Shorten(const Context &c, const std::vector<size_t> &chosen, uint64_t seed,
                                           uint64_t batch, size_t failing, Result ended) {
  std::vector<size_t> kept(failing);
  for (size_t i = 0; i < failing; ++i) kept[i] = i;
  if (Replay(c, chosen, seed, batch, kept, failing) != ended) return std::nullopt;
  const auto until = std::min(c.runEnd, std::chrono::steady_clock::now() + kShortenTime);
  int replays = 1;
  for (size_t chunk = (kept.size() + 1) / 2; !kept.empty(); chunk = (chunk + 1) / 2) {
    chunk = std::min(chunk, kept.size());
    for (size_t from = 0; from < kept.size();) {
      if (replays >= kShortenReplays || std::chrono::steady_clock::now() >= until || stopSignal() != 0)
        return kept;
      std::vector<size_t> fewer(kept.begin(), kept.begin() + long(from));
      fewer.insert(fewer.end(), kept.begin() + long(std::min(kept.size(), from + chunk)), kept.end());
      ++replays;
      if (Replay(c, chosen, seed, batch, fewer, failing) == ended)
        kept = std::move(fewer);
      else
        from += chunk;
    }
    if (chunk == 1) break;
  }
  return kept;
}

void Fuzz(Context &c, const CheckRow &row) {
  if (c.options.fuzzSeconds <= 0) return;
  if (!c.registered) return Skip(c, row, row.name, kNotRegistered);
  const uint64_t seed = c.options.seed ? *c.options.seed : FreshSeed();
  std::vector<size_t> chosen;
  std::vector<std::string> leftOut;
  for (size_t i = 0; i < c.targets.size(); ++i) {
    const std::string &method = c.targets[i].methodName;
    const bool skipped = std::find(c.options.fuzzSkip.begin(), c.options.fuzzSkip.end(), method) !=
                             c.options.fuzzSkip.end() ||
                         c.profile.skips(method);
    if (!skipped) {
      chosen.push_back(i);
    } else if (std::find(leftOut.begin(), leftOut.end(), method) == leftOut.end()) {
      leftOut.push_back(method);
    }
  }
  if (chosen.empty()) return Skip(c, row, row.name, "nothing to call");
  const auto start = std::chrono::steady_clock::now();
  const auto asked = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(c.options.fuzzSeconds));
  const auto end = std::min(c.runEnd, asked);
  size_t batches = 0, calls = 0;
  std::vector<CheckResult> failures;
  std::vector<std::string> failedTargets;
  for (uint64_t batch = 0; std::chrono::steady_clock::now() < end && stopSignal() == 0; ++batch) {
    const std::string name = std::string(row.name) + " batch " + std::to_string(batch);
    const std::string where = "seed " + std::to_string(seed) + ", batch " + std::to_string(batch);
    ResetScratch(c.scratchFile);
    const ChildRun run = InChild(
        c, {{name, row.description}},
        [&](ChildReport &report) {
          Host host;
          if (!LoadForCheck(host, c.path, report, name)) return;
          LimitMemory();
          std::mt19937_64 random = BatchRandom(seed, batch);
          const auto stop = std::chrono::steady_clock::now() + kBatchTime;
          int made = 0;
          for (; made < kBatchCalls && std::chrono::steady_clock::now() < stop; ++made) {
            const Target &t = c.targets[chosen[random() % chosen.size()]];
            std::string line;
            bool writable;
            // Each line reaches the parent before its call, so that a crash or a hang names it.
            const std::string problem =
                CallTarget(host, t, DrawsFor(c, t, &random), c.scratchFile, &line, &writable, [&](const std::string &l, bool w) {
                  report.value("target", t.label);
                  report.value("call", (w ? "" : "\x01") + l);
                  return true;
                });
            if (!problem.empty()) return report.check(name, Result::Failed, problem);
          }
          report.check(name, Result::Passed);
        },
        kCallLimit);
    if (run.stopped || run.outOfTime) break;
    ++batches;
    const CheckResult &r = run.checks.front();
    const size_t made = size_t(
        std::count_if(run.values.begin(), run.values.end(), [](const auto &v) { return v.first == "call"; }));
    calls += made;
    if (r.result == Result::Passed) continue;
    std::string target = run.lastValue("target");
    if (target.empty()) target = "a call";
    if (std::find(failedTargets.begin(), failedTargets.end(), target) != failedTargets.end()) continue;
    failedTargets.push_back(target);
    // Every call line of the batch up to the failing one, the last, reached this process before
    // its call was made.
    std::vector<CallLine> lines;
    for (const auto &[key, text] : run.values)
      if (key == "call")
        lines.push_back(text.rfind("\x01", 0) == 0 ? CallLine{text.substr(1), false} : CallLine{text, true});
    std::string details = r.details;
    if (!lines.empty()) {
      const size_t failing = lines.size() - 1;
      const std::string at = where + ", call " + std::to_string(failing);
      std::optional<std::vector<size_t>> kept;
      if (Replay(c, chosen, seed, batch, {}, failing) == r.result)
        kept.emplace();
      else
        kept = Shorten(c, chosen, seed, batch, failing, r.result);
      if (kept && kept->empty()) {
        details += "\n" + ScriptBlock(c.path, c.scratchFile, at, {lines.back()}) +
                   "\nmade again by this call alone in a fresh host";
      } else if (kept) {
        std::vector<CallLine> script;
        std::string which;
        for (size_t i : *kept) {
          script.push_back(lines[i]);
          which += (which.empty() ? "" : ", ") + std::to_string(i);
        }
        script.push_back(lines.back());
        details += "\n" + ScriptBlock(c.path, c.scratchFile, at + ", after calls " + which + " of its batch", script) +
                   "\nmade again in a fresh host by " + std::to_string(script.size()) + " of the " +
                   std::to_string(lines.size()) +
                   " calls of its batch that lead to it, the fewest that replaying found";
      } else {
        details += "\n" + ScriptBlock(c.path, c.scratchFile, at + ", with every call of its batch before it", lines) +
                   "\nnot made again by replaying its batch in a fresh host: it depends on more than these "
                   "calls (time, the state of the machine)";
      }
    }
    failures.push_back({std::string(row.name) + " " + target, row.description, r.result, details});
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stopSignal() != 0) return;
  if (asked > c.runEnd && std::chrono::steady_clock::now() >= c.runEnd) {
    c.unreached.push_back("fuzz: " + fixedNumberText(took, 1) + " s of the " + shortestNumberText(c.options.fuzzSeconds) +
                          " s asked for");
  }
  std::string details = std::to_string(calls) + " calls of " + std::to_string(chosen.size()) + " targets in " +
                        std::to_string(batches) + " batches, seed " + std::to_string(seed) + ", " +
                        fixedNumberText(took, 1) + " s";
  if (!leftOut.empty()) details += "\nleft out: " + Lines(leftOut);
  c.results.push_back({row.name, row.description, failures.empty() ? Result::Passed : Result::Failed, details, took});
  for (CheckResult &f : failures) c.results.push_back(std::move(f));
}

// The profile beside the plug-in, read when there is one: its rules name registered methods.
void Profile(Context &c, const CheckRow &row) {
  if (!c.profile.present) return;
  std::vector<std::string> problems = c.profile.problems;
  std::string rules;
  for (const ProfileRule &r : c.profile.rules) {
    const bool known = std::any_of(c.targets.begin(), c.targets.end(),
                                   [&](const Target &t) { return t.methodName == r.method; });
    if (c.registered && !known)
      problems.push_back("line " + std::to_string(r.line) + ": " + r.method + " is not a registered method");
    rules += "\n" + std::string(r.kind == ProfileRule::Kind::Skip ? "skip " : "zero ") + r.method + ": " + r.reason;
  }
  if (!problems.empty())
    return c.results.push_back(
        {row.name, row.description, Result::Failed, shownBytes(c.profile.path + ":\n" + Lines(problems))});
  c.results.push_back({row.name, row.description, Result::Passed, shownBytes("read " + c.profile.path + rules)});
}

// The one table of checks, in the order they run and are reported.
const CheckRow kRows[] = {
    {"loads", "The file loads as a shared module through the host's loader.", RegistrationRow},
    {"entry-point", "The module exports REALPluginMain, which returns when called.", RegistrationRow},
    {"sole-entry-point",
     "The module's dynamic table exports no function other than REALPluginMain that a host could take for an entry "
     "point.",
     SoleEntryPoint},
    {"version-first", "Registration reports record version 9 before it registers anything.", RegistrationRow},
    {"records",
     "Every record is well formed: names present and unique, counts that match the tables, functions where "
     "required, direct fields inside the instance data and aligned, declarations and defaults the host accepts.",
     RegistrationRow},
    {"instance-sizes", "Every class's instance size reaches the host rounded up to a multiple of 16.", RegistrationRow},
    {"no-services", "Registration with a host that knows no service at all neither crashes nor registers anything.",
     NoServices},
    {"withhold", "Registration with a host that lacks this service neither crashes nor registers anything broken.",
     Withhold},
    {"second-load", "A second load into a fresh process registers the same records.", SecondLoad},
    {"new",
     "An object of the class is made and released: its constructor and destructor run, records and ledger "
     "stay sound.",
     Constructors},
    {"property",
     "The property is read and, where it has a setter, written with a zero value of its type and read "
     "again: no crash, no hang, records and ledger sound.",
     Properties},
    {"method",
     "The class's own method, called on a new object with nil or zero arguments: no crash, no hang, "
     "records and ledger sound.",
     Methods},
    {"shared", "The shared method, called with nil or zero arguments: no crash, no hang, records and ledger sound.",
     SharedMethods},
    {"extension",
     "The extension method, called on a scratch folder item with nil or zero arguments: no crash, no "
     "hang, records and ledger sound.",
     ExtensionMethods},
    {"call",
     "The global method, called with nil or zero arguments of its declared types under a time limit: no "
     "crash, no hang, records and ledger sound.",
     GlobalMethods},
    {"profile",
     "The validation profile beside the plug-in, when there is one, holds only rules that name a registered "
     "method and give a reason.",
     Profile},
    {"fuzz",
     "Every method, constructor and property called with random arguments of their declared types, each "
     "batch in a child: no crash, no hang, no sanitizer report, records and ledger sound.",
     Fuzz},
};

void RunRegistration(Context &c) {
  c.registrationRan = true;
  std::vector<ExpectedCheck> expected;
  for (const char *name : kRegistrationRows)
    for (const CheckRow &row : kRows)
      if (std::strcmp(row.name, name) == 0) expected.push_back({row.name, row.description});
  const ChildRun run = InChild(
      c, expected, [&](ChildReport &report) { RegisterWithCompleteHost(c.path, report); }, kLoadLimit);
  if (run.stopped || run.outOfTime) return;
  c.registrationChecks = run.checks;
  if (!run.trusted) return;
  c.registered = std::all_of(run.checks.begin(), run.checks.begin() + 2,
                             [](const CheckResult &r) { return r.result == Result::Passed; });
  c.summary = run.lastValue("summary");
  for (const auto &[key, text] : run.values) {
    Target t;
    if (key != "target") continue;
    if (DecodeTarget(text, &t)) {
      c.targets.push_back(std::move(t));
      continue;
    }
    // Never a check that silently goes missing: the surface as reported cannot be read.
    for (CheckResult &r : c.registrationChecks)
      if (r.name == "records") {
        r.result = Result::Failed;
        r.details += "\nthe list of what was registered did not arrive intact: " + shownBytes(text);
      }
  }
}

// A scratch folder with one file, for folder item arguments; removed when validation ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkt-validate-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ResetScratch(file());
  }
  ~ScratchFolder() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string file() const { return folder_.empty() ? "/nonexistent/scratch.txt" : folder_ + "/scratch.txt"; }

 private:
  std::string folder_;
};

}  // namespace

std::optional<std::string> PluginPathProblem(const std::string &path, std::string *normalised) {
  if (auto problem = pluginFileProblem(path)) return problem;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  *normalised = error ? normalisedPath(path) : canonical.string();
  return std::nullopt;
}

std::vector<CheckResult> ValidatePlugin(const std::string &path, const ValidateOptions &options) {
  StopOnSignals stopping;
  std::vector<CheckResult> results;
  {
    ScratchFolder scratch;
    Context c;
    c.path = path;
    c.options = options;
    c.profile = ReadValidationProfile(path);
    const double seconds = options.timeoutSeconds > 0 ? options.timeoutSeconds : kDefaultTimeout + options.fuzzSeconds;
    const auto start = std::chrono::steady_clock::now();
    c.runEnd = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    c.scratchFile = scratch.file();
    for (const CheckRow &row : kRows) {
      if (stopSignal() != 0) break;
      row.run(c, row);
    }
    if (!c.unreached.empty()) {
      std::string named;
      for (size_t i = 0; i < c.unreached.size() && i < kUnreachedNamed; ++i) named += "\n" + c.unreached[i];
      if (c.unreached.size() > kUnreachedNamed)
        named += "\n(and " + std::to_string(c.unreached.size() - kUnreachedNamed) + " more)";
      const std::string limit = shortestNumberText(seconds);
      c.results.push_back({"timeout", "The whole run finished within its time limit (--timeout).", Result::Failed,
                           std::to_string(c.unreached.size()) + " check(s) not reached within " + limit + " s:" +
                               shownBytes(named),
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    }
    results = std::move(c.results);
  }
  // The scratch folder is gone and every child with it; now end as the signal asked.
  if (const int signal = stopSignal()) EndBySignal(signal);
  return results;
}

// Lists the table without running anything. A row here can give several results in a validation,
// or none, so the two lists need not match in length.
std::vector<CheckRowInfo> CheckTable() {
  std::vector<CheckRowInfo> out;
  for (const CheckRow &row : kRows) out.push_back({row.name, row.description});
  return out;
}

}  // namespace zkthost
