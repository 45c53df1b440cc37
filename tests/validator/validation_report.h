// The JSON report of zkthost validate, read back for tests: the plug-in's path and each check by
// name, in order.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace validation_report {

// The fields of one check as plain text, without its name, which is the key in Report::checks.
struct Check {
  std::string description, result, details;
};

// The report's JSON: an object of strings and of one array of objects of strings.
class Report {
 public:
  // Parses everything at once: each callback must consume exactly the value that follows its key,
  // and returning false stops the parse. What was read before a failure stays in the members, so
  // ask ok() first.
  explicit Report(const std::string &text) : text_(text) {
    ok_ = object([&](const std::string &key) {
      if (key == "plugin") return string(&plugin);
      if (key != "checks") return false;
      return array([&] {
        std::map<std::string, std::string> fields;
        if (!object([&](const std::string &k) { return string(&fields[k]); })) return false;
        // A repeated name appears twice in order, while checks keeps only the last entry.
        order.push_back(fields["name"]);
        checks[fields["name"]] = {fields["description"], fields["result"], fields["details"]};
        // A key beyond the four read above makes the size 5 and rejects the report.
        return fields.size() == 4;
      });
    });
    space();
    // Text after the closing brace also makes the report invalid.
    ok_ = ok_ && at_ == text_.size();
  }
  bool ok() const { return ok_; }

  std::string plugin;
  std::vector<std::string> order;
  std::map<std::string, Check> checks;

 private:
  void space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Decodes from the opening quote through the closing one; false if the text ends first.
  bool string(std::string *out) {
    if (!take('"')) return false;
    out->clear();
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (e == 'u') {
          if (at_ + 4 > text_.size()) return false;
          c = char(std::stoi(text_.substr(at_, 4), nullptr, 16));
          at_ += 4;
        } else {
          // An escape not listed stands for itself, which covers \" and \\.
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      out->push_back(c);
    }
    return take('"');
  }
  template <typename Member>
  bool object(Member member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string key;
      // After a comma another key is required, so {"a":"b",} is refused.
      if (!string(&key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }
  template <typename Element>
  bool array(Element element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // A reference, not a copy; it is read only while the constructor runs.
  const std::string &text_;
  size_t at_ = 0;
  bool ok_ = false;
};

}  // namespace validation_report
