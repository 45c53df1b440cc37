#include "cli/validate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "cli/child_process.h"
#include "cli/elf_exports.h"
#include "cli/output.h"
#include "cli/record_checks.h"
#include "cli/registration_capture.h"
#include "host/host.h"
#include "host/services.h"

namespace zkthost {
namespace {

using namespace std::chrono_literals;

// Loading and registering takes milliseconds; the limits leave room for slow machines and the
// sanitizers.
constexpr auto kLoadLimit = 20s;
constexpr auto kCallLimit = 5s;

const char kPassed[] = "passed", kFailed[] = "failed", kWarning[] = "warning", kSkipped[] = "skipped";

// The checks of the first load; a crash of that load fails those it had not reported yet.
const Check kLoads{"loads", "The file loads as a shared module.", "", ""};
const Check kEntryPoint{"entry-point", "The module exports REALPluginMain, which returns when called.", "", ""};
const Check kVersionFirst{"version-first", "Registration reports record version 9 before it registers anything.", "",
                          ""};
const Check kRecords{"records",
                     "Every record is well formed: names present and unique, counts that match the tables, functions "
                     "where required, direct fields inside the instance data and aligned, declarations and defaults "
                     "the host accepts.",
                     "", ""};
const Check kInstanceSizes{"instance-sizes",
                           "Every class's instance size reaches the host rounded up to a multiple of 16.", "", ""};

Check Judged(Check check, const char *result, std::string details) {
  check.result = result;
  check.details = std::move(details);
  return check;
}

std::string Lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The last lines a child printed, for a check that failed because of how it ended.
std::string Tail(const std::string &log, size_t lines = 12) {
  size_t at = log.size();
  while (lines-- > 0 && at > 0) {
    at = log.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
  }
  std::string tail = log.substr(at);
  while (!tail.empty() && (tail.front() == '\n')) tail.erase(tail.begin());
  while (!tail.empty() && (tail.back() == '\n')) tail.pop_back();
  return tail;
}

// --- What a child reports: checks and named values, one per line, fields separated by tabs.

std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

void Report(std::FILE *report, const std::vector<std::string> &fields) {
  std::string line;
  for (const std::string &f : fields) {
    if (!line.empty()) line += '\t';
    line += Escape(f);
  }
  // Flushed at once: what was reported survives a crash of the child that follows.
  std::fprintf(report, "%s\n", line.c_str());
  std::fflush(report);
}

void ReportCheck(std::FILE *report, const Check &check) {
  Report(report, {"check", check.name, check.description, check.result, check.details});
}

struct ChildReport {
  std::vector<Check> checks;
  std::vector<std::vector<std::string>> values;  // every other line, split into its fields
};

ChildReport ParseReport(const std::string &text) {
  ChildReport out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(Unescape(line.substr(start, tab - start)));
    fields.push_back(Unescape(line.substr(start)));
    if (fields.size() == 5 && fields[0] == "check") out.checks.push_back({fields[1], fields[2], fields[3], fields[4]});
    else out.values.push_back(std::move(fields));
  }
  return out;
}

// A child's checks. When the child did not end cleanly, each of `expected` that it did not
// report fails with how the child ended.
std::vector<Check> ChecksOf(const ChildOutcome &child, const std::vector<Check> &expected) {
  std::vector<Check> checks = ParseReport(child.report).checks;
  if (child.exitedCleanly()) return checks;
  const std::string how = "the child process " + child.describeEnd() + (child.log.empty() ? "" : ":\n" + Tail(child.log));
  for (const Check &e : expected)
    if (std::none_of(checks.begin(), checks.end(), [&](const Check &c) { return c.name == e.name; }))
      checks.push_back(Judged(e, kFailed, how));
  return checks;
}

// --- The checks.

Check ExportCheck(const std::string &path) {
  Check c{"sole-entry-point", "The module exports no function other than REALPluginMain that a host could take for "
                              "an entry point.", kPassed, ""};
  std::string error;
  auto exports = ReadElfExports(path, &error);
  if (!exports) return {c.name, c.description, kFailed, error};
  std::vector<std::string> others, data;
  for (const std::string &f : exports->functions)
    if (f != "REALPluginMain") others.push_back(f);
  for (const std::string &d : exports->data) data.push_back(d);
  if (!others.empty()) {
    c.result = kFailed;
    c.details = "also exports the functions:\n" + Lines(others);
  } else if (!data.empty()) {
    c.result = kWarning;
    c.details = "exports data besides the entry point:\n" + Lines(data);
  } else {
    c.details = "exports " + std::to_string(exports->functions.size()) + " function(s) and nothing else";
  }
  return c;
}

// The first child: the module loads, has its entry point, and registers against a complete host.
// Reports the global methods the host registered, by index, for the call checks.
void RegisterWithCompleteHost(const std::string &path, std::FILE *report) {
  Host host;
  std::vector<CapturedRecord> records;
  std::string error;
  LoadedModule module;
  const Loaded loaded = LoadModule(path, &module, &error);
  ReportCheck(report, Judged(kLoads, loaded == Loaded::NotLoadable ? kFailed : kPassed,
                             loaded == Loaded::NotLoadable ? error : ""));
  if (loaded == Loaded::NotLoadable) return;
  if (loaded == Loaded::Yes) RunEntryPoint(module, Resolver::Complete, &records);
  // Only once the entry point has returned: a crash inside it fails this check.
  ReportCheck(report, Judged(kEntryPoint, loaded == Loaded::NoEntryPoint ? kFailed : kPassed,
                             loaded == Loaded::NoEntryPoint ? error : ""));
  if (loaded != Loaded::Yes) return;
  const ModuleImage &image = module.image;
  const std::string versionFault = VersionFault(records);
  ReportCheck(report, Judged(kVersionFirst, versionFault.empty() ? kPassed : kFailed, versionFault));
  const std::vector<std::string> faults = RecordFaults(records, image, host.registry());
  size_t classes = 0, methods = 0;
  for (const CapturedRecord &r : records) {
    classes += r.kind == CapturedRecord::Kind::Class;
    methods += r.kind == CapturedRecord::Kind::Method;
  }
  ReportCheck(report, Judged(kRecords, faults.empty() ? kPassed : kFailed,
                             faults.empty() ? std::to_string(classes) + " class(es), " + std::to_string(methods) +
                                                  " global method(s)"
                                            : Lines(faults)));
  const InstanceSizes sizes = CheckInstanceSizes(records);
  ReportCheck(report, Judged(kInstanceSizes, sizes.unrounded.empty() ? kPassed : kFailed,
                             sizes.unrounded.empty() ? sizes.received
                                                     : "not multiples of 16: " + Lines(sizes.unrounded)));
  Report(report, {"summary", RecordSummary(records, image)});
  const auto &globals = host.registry().globalMethods();
  for (size_t i = 0; i < globals.size(); ++i) Report(report, {"method", std::to_string(i), globals[i].text});
}

// A load whose records are compared with the first's.
void RegisterAgain(const std::string &path, std::FILE *report) {
  Host host;
  std::vector<CapturedRecord> records;
  ModuleImage image;
  std::string error;
  if (LoadAndRegister(path, Resolver::Complete, &records, &image, &error))
    Report(report, {"summary", RecordSummary(records, image)});
}

// The check of a load against a host that knows no service (`service` null) or lacks one.
Check WithoutCheck(const char *service) {
  if (service == nullptr)
    return {"no-services", "Registration with a host that knows no service at all neither crashes nor registers anything.",
            "", ""};
  return {std::string("withhold ") + service,
          "Registration with a host that lacks " + std::string(service) + " neither crashes nor registers anything broken.",
          "", ""};
}

// A load against a host that answers nothing, or that withholds one service.
void RegisterWithout(const std::string &path, const char *service, std::FILE *report) {
  Host host;
  if (service != nullptr) host.withhold(service);
  std::vector<CapturedRecord> records;
  ModuleImage image;
  std::string error;
  const Check check = WithoutCheck(service);
  if (!LoadAndRegister(path, service != nullptr ? Resolver::Complete : Resolver::KnowsNothing, &records, &image,
                       &error)) {
    ReportCheck(report, Judged(check, kSkipped, error));
    return;
  }
  std::vector<std::string> faults = RecordFaults(records, image, host.registry());
  if (service == nullptr && !records.empty()) faults.push_back(std::to_string(records.size()) + " registration(s) went through");
  ReportCheck(report, Judged(check, faults.empty() ? kPassed : kFailed,
                             faults.empty() ? std::to_string(records.size()) + " registration(s)" : Lines(faults)));
}

// Nil or zero of a declared type.
Value EmptyArgument(const TypeRef &type) {
  if (type.isArray) return Value();
  switch (type.base) {
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Int64:
    case BaseType::Ptr: return Value::integer(0);
    case BaseType::Color: return Value::color(0);
    case BaseType::Double:
    case BaseType::Single: return Value::number(0);
    case BaseType::Boolean: return Value::boolean(false);
    default: return Value();
  }
}

void CallOnce(const std::string &path, size_t index, const std::string &name, const std::string &description,
              std::FILE *report) {
  Host host;
  std::vector<CapturedRecord> records;
  ModuleImage image;
  std::string error;
  if (!LoadAndRegister(path, Resolver::Complete, &records, &image, &error) ||
      index >= host.registry().globalMethods().size()) {
    ReportCheck(report, {name, description, kFailed, error.empty() ? "the method is not registered this time" : error});
    return;
  }
  const MethodInfo &method = host.registry().globalMethods()[index];
  std::string details;
  {
    std::vector<Value> args;
    for (const Parameter &p : method.declaration.params) args.push_back(EmptyArgument(p.type));
    CallResult r = host.invoke(method, args);
    if (!r.ok()) {
      ReportCheck(report, {name, description, kFailed, "the host could not make the call: " + r.error});
      return;
    }
    if (!r.exception.isNil()) details = "raised " + r.exception.className();
  }
  const std::string ledger = host.ledgerReport();
  ReportCheck(report, {name, description, ledger.empty() ? kPassed : kFailed,
                       ledger.empty() ? details : "the reference ledger does not balance:\n" + ledger});
}

}  // namespace

std::vector<Check> ValidatePlugin(const std::string &path) {
  std::vector<Check> checks;
  auto add = [&](std::vector<Check> more) {
    for (Check &c : more) checks.push_back(std::move(c));
  };

  // Registration with a complete host.
  const std::vector<Check> firstChecks = {kLoads, kEntryPoint, kVersionFirst, kRecords, kInstanceSizes};
  const ChildOutcome first = RunInChild([&](std::FILE *report) { RegisterWithCompleteHost(path, report); }, kLoadLimit);
  std::vector<Check> registered = ChecksOf(first, firstChecks);
  auto passed = [&](const Check &wanted) {
    return std::any_of(registered.begin(), registered.end(),
                       [&](const Check &c) { return c.name == wanted.name && c.result == kPassed; });
  };
  const bool loads = passed(kLoads) && passed(kEntryPoint);
  for (const Check &expected : firstChecks)
    if (std::none_of(registered.begin(), registered.end(), [&](const Check &c) { return c.name == expected.name; }))
      registered.push_back(Judged(expected, kSkipped, "the module does not load or has no entry point"));
  add(registered);
  add({ExportCheck(path)});

  auto skippedAll = [&](Check c) {
    c.result = kSkipped;
    c.details = "the module does not load or has no entry point";
    return c;
  };
  const ChildReport firstReport = ParseReport(first.report);
  std::string summary;
  std::vector<std::pair<size_t, std::string>> methods;
  for (const auto &fields : firstReport.values) {
    if (fields.size() == 2 && fields[0] == "summary") summary = fields[1];
    if (fields.size() == 3 && fields[0] == "method") methods.emplace_back(std::stoul(fields[1]), fields[2]);
  }

  // Hosts that lack services.
  if (!loads) {
    add({skippedAll(WithoutCheck(nullptr))});
  } else {
    add(ChecksOf(RunInChild([&](std::FILE *r) { RegisterWithout(path, nullptr, r); }, kLoadLimit),
                 {WithoutCheck(nullptr)}));
    for (int i = 0; i < int(Service::Count); ++i) {
      const char *service = serviceTable()[i].name;
      add(ChecksOf(RunInChild([&](std::FILE *r) { RegisterWithout(path, service, r); }, kLoadLimit),
                   {WithoutCheck(service)}));
    }
  }

  // A second load into a fresh process.
  Check again{"second-load", "A second load into a fresh process registers the same records.", kPassed, ""};
  if (!loads || !first.exitedCleanly()) {
    again = skippedAll(again);
    if (loads) again.details = "the first load did not finish";
  } else {
    const ChildOutcome second = RunInChild([&](std::FILE *r) { RegisterAgain(path, r); }, kLoadLimit);
    std::string secondSummary;
    for (const auto &fields : ParseReport(second.report).values)
      if (fields.size() == 2 && fields[0] == "summary") secondSummary = fields[1];
    if (!second.exitedCleanly()) {
      again.result = kFailed;
      again.details = "the child process " + second.describeEnd() + (second.log.empty() ? "" : ":\n" + Tail(second.log));
    } else if (secondSummary != summary) {
      again.result = kFailed;
      std::istringstream a(summary), b(secondSummary);
      int line = 0;
      std::string la, lb;
      for (;;) {
        ++line;
        const bool moreA = bool(std::getline(a, la)), moreB = bool(std::getline(b, lb));
        if (!moreA) la = "(no more records)";
        if (!moreB) lb = "(no more records)";
        if (la != lb || (!moreA && !moreB)) break;
      }
      again.details = "the records differ from line " + std::to_string(line) + ":\nfirst:  " + la + "\nsecond: " + lb;
    } else {
      again.details = "the same " + std::to_string(std::count(summary.begin(), summary.end(), '\n')) + " record lines";
    }
  }
  add({again});

  // Every global method, once, with nil and zero arguments.
  for (const auto &[index, declaration] : methods) {
    const std::string name = "call " + declaration;
    const std::string description = "Called once with nil or zero arguments of its declared types, under a time "
                                    "limit: no crash, no hang, a balanced reference ledger.";
    const size_t at = index;
    add(ChecksOf(RunInChild([&](std::FILE *r) { CallOnce(path, at, name, description, r); }, kCallLimit),
                 {{name, description, "", ""}}));
  }
  return checks;
}

int PrintValidation(const std::string &path, const std::vector<Check> &checks, bool json) {
  size_t failed = 0, passed = 0, warnings = 0, skipped = 0;
  for (const Check &c : checks) {
    failed += c.result == kFailed;
    passed += c.result == kPassed;
    warnings += c.result == kWarning;
    skipped += c.result == kSkipped;
  }
  if (json) {
    std::cout << "{\"plugin\": " << jsonString(path) << ", \"checks\": [";
    for (size_t i = 0; i < checks.size(); ++i) {
      const Check &c = checks[i];
      std::cout << (i ? ",\n  " : "\n  ") << "{\"name\": " << jsonString(c.name)
                << ", \"description\": " << jsonString(c.description) << ", \"result\": " << jsonString(c.result)
                << ", \"details\": " << jsonString(c.details) << "}";
    }
    std::cout << "\n]}\n";
  } else {
    std::cout << "validating " << path << "\n";
    for (const Check &c : checks) {
      std::cout << c.result << std::string(8 - std::min<size_t>(c.result.size(), 7), ' ') << c.name << ": "
                << c.description << "\n";
      std::istringstream details(c.details);
      for (std::string line; std::getline(details, line);) std::cout << "        " << line << "\n";
    }
    std::cout << checks.size() << " checks: " << passed << " passed, " << failed << " failed, " << warnings
              << " warnings, " << skipped << " skipped\n";
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace zkthost
