#include "cli/script.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "cli/call_command.h"
#include "cli/exit_status.h"
#include "cli/output.h"
#include "host/words/printable_text.h"
#include "host/words/words.h"

namespace zkthost {
namespace {

struct Word {
  std::string text;
  bool variable = false;  // written as $NAME or $NAME.MEMBER, with the $ outside quotes
};

bool isName(std::string_view text) {
  if (text.empty() || !(isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// A word of comparison or assignment signs alone ("==", ":=", "<-"), which no method name is.
bool isOperator(std::string_view text) {
  return !text.empty() && text.find_first_not_of("=:<>!-") == std::string_view::npos;
}

// A $ word: the variable's name and, after a dot, the member of the object it holds.
struct Reference {
  std::string variable;
  std::optional<std::string> member;
};

std::optional<Reference> referenceOf(const Word &w, std::string *error) {
  const size_t dot = w.text.find('.');
  Reference r{w.text.substr(0, dot), std::nullopt};
  if (dot != std::string::npos) r.member = w.text.substr(dot + 1);
  if (!isName(r.variable) || (r.member && !isName(*r.member))) {
    *error = "not a variable or member name: $" + w.text;
    return std::nullopt;
  }
  return r;
}

// Splits a line into words at blanks; '...' and "..." hold blanks, and quoted and unquoted parts
// of one word join. Nothing when a quote is not closed or a word holds a NUL byte, which no
// argument of the host could carry.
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
    if (!wholeWord(w.text, error)) return std::nullopt;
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
  Script(Host &host, std::string name, bool json) : host_(host), name_(std::move(name)), out_(host, json, standardOutput()) {}

  int run(const std::string &text) {
    int status = kDone;
    size_t start = 0;
    for (int number = 1; start <= text.size(); ++number) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string error;
      out_.answerLine(number);
      int line = runLine(text.substr(start, end - start), &error);
      if (line == kUsageError) {
        standardError() << "zkthost: " << printableText(name_) << ":" << number << ": " << printableText(error) << "\n";
        return kUsageError;
      }
      if (line == kFailed) status = kFailed;
      // Nobody reads the results any more: the caller reports the output.
      if (!out_.ok()) return kFailed;
      start = end + 1;
    }
    return status;
  }

 private:
  // The object a $VAR.MEMBER word names a member of.
  const Value *objectOf(const Reference &r, std::string *error) {
    auto it = variables_.find(r.variable);
    if (it == variables_.end()) return (*error = "no variable named " + r.variable, nullptr);
    if (it->second.word || host_.classOf(it->second.value.handle()) == nullptr)
      return (*error = r.variable + " holds no object, so it has no member " + *r.member, nullptr);
    return &it->second.value;
  }

  // `set VAR WORD` and `set $VAR.PROPERTY WORD`.
  int set(const std::vector<Word> &w, std::string *error) {
    if (w.size() != 3) return (*error = "set takes a variable name and one word", kUsageError);
    if (!w[1].variable) {
      if (!isName(w[1].text)) return (*error = "set takes a variable name and one word", kUsageError);
      if (w[2].variable) {
        // A variable is copied as it is, a word it holds too; a member gives its value.
        auto source = referenceOf(w[2], error);
        if (!source) return kUsageError;
        auto it = variables_.find(source->variable);
        if (!source->member && it != variables_.end()) {
          Variable copy = it->second;
          variables_[w[1].text] = std::move(copy);
          return kDone;
        }
        std::optional<Value> value = valueOf(w[2], error);
        if (!value) return error->empty() ? kFailed : kUsageError;
        variables_[w[1].text] = Variable{std::nullopt, std::move(*value)};
      } else {
        variables_[w[1].text] = Variable{w[2].text, Value()};
      }
      return kDone;
    }
    auto target = referenceOf(w[1], error);
    if (!target) return kUsageError;
    if (!target->member) return (*error = "set takes a variable name without $, or $VAR.PROPERTY", kUsageError);
    const Value *object = objectOf(*target, error);
    if (object == nullptr) return kUsageError;
    const PropertyInfo *p = host_.registry().findProperty(host_.classOf(object->handle()), *target->member);
    if (p == nullptr) return (*error = "no property named " + *target->member, kUsageError);
    // A word, given or held by a variable, is read by the property's type.
    Value value;
    std::optional<std::string> word;
    if (!w[2].variable) word = w[2].text;
    if (auto source = w[2].variable ? referenceOf(w[2], error) : std::nullopt; source && !source->member) {
      auto it = variables_.find(source->variable);
      if (it != variables_.end() && it->second.word) word = it->second.word;
    }
    if (!word) {
      std::optional<Value> held = valueOf(w[2], error);
      if (!held) return error->empty() ? kFailed : kUsageError;
      value = std::move(*held);
    } else if (!readArgument(host_, *word, TypeRef{p->type, "", false}, &value, error)) {
      *error = "property " + p->name + ": " + *error;
      return kUsageError;
    }
    CallResult r = host_.setProperty(*object, p->name, value);
    if (!r.ok()) return (*error = r.error, kUsageError);
    if (!r.exception.isNil()) {
      out_.printException(r.exception);
      return kFailed;
    }
    return kDone;
  }

  // The value a $ word stands for as a whole: a variable's value, or a property of the object it
  // holds. Nothing with `error` for a word that names none; nothing with an empty `error` when a
  // getter raised an exception, which is printed.
  std::optional<Value> valueOf(const Word &w, std::string *error) {
    auto r = referenceOf(w, error);
    if (!r) return std::nullopt;
    if (!r->member) {
      auto it = variables_.find(r->variable);
      if (it == variables_.end()) return (*error = "no variable named " + r->variable, std::nullopt);
      if (it->second.word) return (*error = r->variable + " holds a word, not a value", std::nullopt);
      return it->second.value;
    }
    const Value *object = objectOf(*r, error);
    if (object == nullptr) return std::nullopt;
    CallResult got = host_.getProperty(*object, *r->member);
    if (!got.ok()) return (*error = got.error, std::nullopt);
    if (!got.exception.isNil()) {
      out_.printException(got.exception);
      error->clear();
      return std::nullopt;
    }
    return got.result;
  }

  int runLine(const std::string &line, std::string *error) {
    // A comment is skipped before it is split, so that its words may hold anything.
    const size_t text = line.find_first_not_of(" \t\r");
    if (text == std::string::npos || line[text] == '#') return kDone;
    auto words = splitWords(line, error);
    if (!words) return kUsageError;
    if (words->empty()) return kDone;
    std::vector<Word> &w = *words;
    if (!w[0].variable && w[0].text == "set") return set(w, error);
    std::optional<std::string> target;
    size_t first = 0;
    if (!w[0].variable && w[0].text == "=")
      return (*error = "= needs the name of the variable that takes the result before it, as in "
                       "x = GetHash32ZKT abc", kUsageError);
    if (w.size() >= 2 && !w[1].variable && w[1].text != "=" && isOperator(w[1].text))
      return (*error = "a variable takes a call's result with one =, as in " + w[0].text + " = " +
                       (w.size() > 2 ? w[2].text : std::string("METHOD")) + " ..., not " + w[1].text,
              kUsageError);
    if (w.size() >= 2 && !w[1].variable && w[1].text == "=") {
      if (w[0].variable || !isName(w[0].text)) return (*error = "not a variable name: " + w[0].text, kUsageError);
      if (w.size() == 2) return (*error = "nothing to call after =", kUsageError);
      target = w[0].text;
      first = 2;
    }
    // What a $ argument holds lives here until the call is done.
    std::deque<Value> held;
    std::vector<Argument> args;
    std::vector<std::pair<size_t, std::string>> passed;  // argument index, variable name
    for (size_t i = first + 1; i < w.size(); ++i) {
      if (!w[i].variable) {
        args.push_back({w[i].text, nullptr});
        continue;
      }
      auto r = referenceOf(w[i], error);
      if (!r) return kUsageError;
      auto it = variables_.find(r->variable);
      if (!r->member && it != variables_.end()) {
        if (it->second.word)
          args.push_back({*it->second.word, nullptr});
        else
          args.push_back({"", &it->second.value});
        passed.emplace_back(args.size() - 1, r->variable);
        continue;
      }
      std::optional<Value> value = valueOf(w[i], error);
      if (!value) return error->empty() ? kFailed : kUsageError;
      args.push_back({"", &held.emplace_back(std::move(*value))});
    }
    CallOutcome call;
    if (w[first].variable) {
      auto r = referenceOf(w[first], error);
      if (!r) return kUsageError;
      if (!r->member) return (*error = "a call starts with a method name, not $" + w[first].text, kUsageError);
      const Value *object = objectOf(*r, error);
      if (object == nullptr) return kUsageError;
      // $VAR.PROPERTY alone reads the property; otherwise the member is a method.
      const PropertyInfo *p = host_.registry().findProperty(host_.classOf(object->handle()), *r->member);
      if (p != nullptr && args.empty()) {
        CallResult got = host_.getProperty(*object, p->name);
        if (!got.ok()) return (*error = got.error, kUsageError);
        call = CallOutcome{got.exception.isNil() ? kDone : kFailed, "", std::move(got.result), true,
                           std::move(got.exception), {}, {}};
      } else {
        call = makeMethodCall(host_, *object, *r->member, args);
      }
    } else {
      call = makeCall(host_, w[first].text, args);
    }
    if (call.status == kUsageError) return (*error = call.error, kUsageError);
    const int status = printCall(out_, call);
    // A by-reference argument given as $VAR leaves its final value in VAR.
    for (auto &[index, name] : passed)
      for (auto &[byRefIndex, parameter] : call.byRef)
        if (byRefIndex == index + (call.arguments.size() - args.size()))
          variables_[name] = Variable{std::nullopt, call.arguments[byRefIndex]};
    if (target) variables_[*target] = Variable{std::nullopt, call.result};
    return status;
  }

  Host &host_;
  std::string name_;
  Output out_;
  std::map<std::string, Variable> variables_;
};

// The whole of standard input, at most as much as a script file may hold.
bool readStandardInput(std::string *out, std::string *error) {
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (*error = std::string("cannot read standard input: ") + strerror(errno), false);
    if (n == 0) break;
    if (text.size() + size_t(n) > kLargestHostSize)
      return (*error = "standard input holds more than the host's limit of " + std::to_string(kLargestHostSize) +
                       " bytes", false);
    text.append(buffer, size_t(n));
  }
  *out = std::move(text);
  return true;
}

}  // namespace

int runScript(Host &host, const std::string &path, bool json) {
  std::string text, error;
  const bool standardInput = path == "-";
  if (!(standardInput ? readStandardInput(&text, &error) : readWholeFile(path, &text, &error))) {
    standardError() << "zkthost: " << printableText(error) << "\n";
    return kUsageError;
  }
  Script script(host, standardInput ? "standard input" : path, json);
  return script.run(text);
}

}  // namespace zkthost
