#include "cli/script.h"

#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "cli/arguments.h"
#include "cli/call_command.h"
#include "cli/exit_status.h"
#include "cli/output.h"

namespace zkthost {
namespace {

struct Word {
  std::string text;
  bool variable = false;  // written as $NAME, with the $ outside quotes
};

bool isName(const std::string &text) {
  if (text.empty() || !(isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Splits a line into words at blanks; '...' and "..." hold blanks, and quoted and unquoted parts
// of one word join. Nothing when a quote is not closed.
std::optional<std::vector<Word>> splitWords(const std::string &line, std::string *error) {
  std::vector<Word> words;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n) return words;
    Word w;
    w.variable = line[i] == '$';
    if (w.variable) ++i;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i++];
      if (c != '\'' && c != '"') {
        w.text.push_back(c);
        continue;
      }
      size_t close = line.find(c, i);
      if (close == std::string::npos) {
        *error = std::string("a ") + c + " quote is not closed";
        return std::nullopt;
      }
      w.text.append(line, i, close - i);
      i = close + 1;
    }
    words.push_back(std::move(w));
  }
}

// A variable: a word stored by `set`, read by the declaration of the parameter it is passed to,
// or a value that a call gave.
struct Variable {
  std::optional<std::string> word;
  Value value;
};

class Script {
 public:
  Script(Host &host, std::string path, bool json) : host_(host), path_(std::move(path)), out_(host, json) {}

  int run(const std::string &text) {
    int status = kDone;
    size_t start = 0;
    for (int number = 1; start <= text.size(); ++number) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string error;
      int line = runLine(text.substr(start, end - start), &error);
      if (line == kUsageError) {
        std::cerr << "zkthost: " << path_ << ":" << number << ": " << error << "\n";
        return kUsageError;
      }
      if (line == kFailed) status = kFailed;
      start = end + 1;
    }
    return status;
  }

 private:
  int runLine(const std::string &line, std::string *error) {
    // A comment is skipped before it is split, so that its words may hold anything.
    const size_t text = line.find_first_not_of(" \t\r");
    if (text == std::string::npos || line[text] == '#') return kDone;
    auto words = splitWords(line, error);
    if (!words) return kUsageError;
    if (words->empty()) return kDone;
    std::vector<Word> &w = *words;
    if (!w[0].variable && w[0].text == "set") {
      if (w.size() != 3 || w[1].variable || !isName(w[1].text))
        return (*error = "set takes a variable name and one word", kUsageError);
      variables_[w[1].text] = Variable{w[2].text, Value()};
      return kDone;
    }
    std::optional<std::string> target;
    size_t first = 0;
    if (w.size() >= 2 && !w[1].variable && w[1].text == "=") {
      if (w[0].variable || !isName(w[0].text)) return (*error = "not a variable name: " + w[0].text, kUsageError);
      if (w.size() == 2) return (*error = "nothing to call after =", kUsageError);
      target = w[0].text;
      first = 2;
    }
    if (w[first].variable) return (*error = "a call starts with a method name, not $" + w[first].text, kUsageError);
    std::vector<Argument> args;
    std::vector<std::pair<size_t, std::string>> passed;  // argument index, variable name
    for (size_t i = first + 1; i < w.size(); ++i) {
      if (!w[i].variable) {
        args.push_back({w[i].text, nullptr});
        continue;
      }
      auto it = variables_.find(w[i].text);
      if (it == variables_.end()) return (*error = "no variable named " + w[i].text, kUsageError);
      if (it->second.word)
        args.push_back({*it->second.word, nullptr});
      else
        args.push_back({"", &it->second.value});
      passed.emplace_back(args.size() - 1, w[i].text);
    }
    CallOutcome call = makeCall(host_, w[first].text, args);
    if (call.status == kUsageError) return (*error = call.error, kUsageError);
    printCall(out_, call);
    // A by-reference argument given as $VAR leaves its final value in VAR.
    for (auto &[index, name] : passed)
      for (auto &[byRefIndex, parameter] : call.byRef)
        if (byRefIndex == index) variables_[name] = Variable{std::nullopt, call.arguments[index]};
    if (target) variables_[*target] = Variable{std::nullopt, call.result};
    return call.status;
  }

  Host &host_;
  std::string path_;
  Output out_;
  std::map<std::string, Variable> variables_;
};

}  // namespace

int runScript(Host &host, const std::string &path, bool json) {
  std::string text, error;
  if (!readWholeFile(path, &text, &error)) {
    std::cerr << "zkthost: " << error << "\n";
    return kUsageError;
  }
  Script script(host, path, json);
  return script.run(text);
}

}  // namespace zkthost
