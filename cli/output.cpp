#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/registration/case_folding.h"
#include "host/services/encodings.h"
#include "host/services/folder_items.h"
#include "host/words/hex.h"
#include "host/words/printable_text.h"
#include "host/words/words.h"
#include "host/types.h"
#include "platform/utf8.h"

namespace zkthost {
namespace {

// Pieces of at most this many bytes are made and written at a time.
constexpr size_t kChunk = 1 << 16;

// Text that would not stay on one line, or that could be taken for a quoted one, is shown quoted.
bool needsQuotes(std::string_view text) {
  if (!text.empty() && text[0] == '"') return true;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Appends the JSON form of the text, quotes included, handing `flush` each full piece.
template <typename Flush>
void appendJsonString(std::string &out, std::string_view text, Flush flush) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    if (out.size() >= kChunk) flush(out);
    size_t n = zkt::UTF8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out += '"';
}

void writeJsonString(TextOut &os, std::string_view text) {
  std::string piece;
  auto flush = [&](std::string &p) {
    os << p;
    p.clear();
  };
  appendJsonString(piece, text, flush);
  // Writes what is left, at least the closing quote.
  flush(piece);
}

void writeHex(TextOut &os, std::string_view bytes) {
  // Each byte becomes two digits, so half a chunk of bytes makes one full chunk of output. A
  // failed stream ends the loop early.
  for (size_t i = 0; i < bytes.size() && os; i += kChunk / 2) {
    std::string digits = toHex(bytes.substr(i, kChunk / 2));
    os << digits;
  }
}

// Text on one line as it is, or quoted with escapes.
void writeText(TextOut &os, std::string_view text) {
  if (needsQuotes(text))
    writeJsonString(os, text);
  else
    os << text;
}

std::string_view bytesOf(const Value &s) { return s.text(); }

// The text of a string: its own bytes when it is tagged UTF-8 or untagged (which may then not be
// well-formed), else its conversion to UTF-8, kept in `converted`; nothing when it does not convert.
std::optional<std::string_view> textOf(const Value &s, std::optional<std::string> &converted) {
  if (s.encoding() == kEncodingNone || s.encoding() == kEncodingUTF8) return bytesOf(s);
  // The returned view points into converted, which therefore belongs to the caller and must live
  // as long as the view is used.
  converted = convertText(bytesOf(s), s.encoding(), kEncodingUTF8);
  if (!converted) return std::nullopt;
  return std::string_view(*converted);
}

std::string accessOf(const PropertyInfo &p) {
  // Gives "field, setter" for a property read directly and written through a method, and "getter,
  // read-only" for one that cannot be written.
  std::string read = p.direct ? "field" : "getter";
  if (!p.writable) return read + ", read-only";
  return read + ", " + (p.directWrite ? "field" : "setter");
}

// The host's indexed-collection convention: an Integer property Count and a method taking one
// Integer that gives an item.
const MethodInfo *itemMethod(const ClassInfo *cls) {
  // The loop does not stop at a match, so the last fitting method is taken. Without one the result
  // is nullptr and no items are shown.
  const MethodInfo *item = nullptr;
  for (const MethodInfo &m : cls->methods)
    if (m.declaration.params.size() == 1 && m.declaration.params[0].type.base == BaseType::Integer &&
        !m.declaration.params[0].type.isArray && m.declaration.result)
      item = &m;
  return item;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out;
  // The flush does nothing, so the text gathers whole in out. This suits short names and messages;
  // long values go through writeJsonString.
  appendJsonString(out, text, [](std::string &) {});
  return out;
}

Output::Output(Host &host, bool json, TextOut &out) : host_(host), json_(json), out_(out) {}

void Output::write(const Value &v, int depth) {
  using T = Value::Type;
  switch (v.type()) {
    case T::Nil: out_ << (json_ ? "null" : "nil"); return;
    case T::Integer:
    case T::Color: out_ << v.asInteger(); return;
    case T::Boolean: out_ << (v.asBoolean() ? "true" : "false"); return;
    case T::Double: out_ << realNumberText(v.asDouble()); return;
    case T::String: writeString(v); return;
    case T::MemoryBlock: {
      const std::string_view bytes = v.blockBytes();
      out_ << (json_ ? "{\"size\": " : "memoryblock(") << bytes.size() << (json_ ? ", \"hex\": \"" : ") hex:");
      writeHex(out_, bytes);
      if (json_) out_ << "\"}";
      return;
    }
    case T::Array: writeArray(v, depth); return;
    case T::Object: writeObject(v, depth); return;
  }
}

void Output::writeString(const Value &v) {
  if (v.isNil()) {
    out_ << (json_ ? "null" : "nil");
    return;
  }
  std::optional<std::string> converted;
  std::optional<std::string_view> text = textOf(v, converted);
  if (!json_) {
    if (text && zkt::IsWellFormedUTF8(*text)) {
      writeText(out_, *text);
    } else {
      out_ << "hex:";
      writeHex(out_, bytesOf(v));
    }
    return;
  }
  out_ << "{\"encoding\": " << v.encoding() << ", \"hex\": \"";
  writeHex(out_, bytesOf(v));
  out_ << "\", \"text\": ";
  if (text)
    writeJsonString(out_, *text);
  else
    out_ << "null";
  out_ << "}";
}

void Output::writeArray(const Value &v, int depth) {
  const std::optional<int32_t> count = host_.arrayCount(v, "printing an array");
  if (!count) {
    out_ << (json_ ? "null" : "nil");
    return;
  }
  out_ << "[";
  for (int32_t i = 0; i < *count && out_; ++i) {
    if (i) out_ << ", ";
    write(host_.arrayElement(v, i), depth + 1);
  }
  out_ << "]";
}

void Output::writeObject(const Value &v, int depth) {
  if (auto path = folderItemPath(host_, v.handle())) {
    if (!json_) {
      writeText(out_, *path);
      return;
    }
    out_ << "{\"class\": \"FolderItem\", \"path\": ";
    writeJsonString(out_, *path);
    // A path that is not UTF-8 is also given exactly.
    if (!zkt::IsWellFormedUTF8(*path)) {
      out_ << ", \"hex\": \"";
      writeHex(out_, *path);
      out_ << "\"";
    }
    out_ << "}";
    return;
  }
  const ClassInfo *cls = host_.classOf(v.handle());
  if (cls == nullptr) {  // not a live object: the ledger has the fault
    out_ << (json_ ? "null" : "nil");
    return;
  }
  if (json_) {
    out_ << "{\"class\": ";
    writeJsonString(out_, cls->name);
    out_ << ", \"properties\": {";
  } else {
    writeText(out_, cls->name);
    out_ << " {";
  }
  std::vector<const ClassInfo *> chain;
  for (const ClassInfo *c = cls; c; c = c->super) chain.insert(chain.begin(), c);
  const PropertyInfo *count = nullptr;
  bool first = true;
  auto name = [&](std::string_view n) {
    if (!first) out_ << ", ";
    first = false;
    if (json_) {
      writeJsonString(out_, n);
      out_ << ": ";
    } else {
      writeText(out_, n);
      out_ << " = ";
    }
  };
  for (const ClassInfo *c : chain) {
    for (const PropertyInfo &p : c->properties) {
      CallResult r = host_.getProperty(v, p.name);
      if (!r.ok()) continue;
      if (!r.exception.isNil()) raised_.push_back(std::move(r.exception));
      if (equalsIgnoreCase(p.name, "Count") && p.type == BaseType::Integer) count = &p;
      name(p.name);
      write(r.result, depth + 1);
    }
  }
  // A boxed variant's value is the host's own, beside its type.
  if (cls == host_.registry().variantClass()) {
    name("Value");
    write(host_.builtinProperty(v, "value"), depth + 1);
  }
  out_ << "}";
  const MethodInfo *item = itemMethod(cls);
  if (count != nullptr && item != nullptr && depth < 8) writeItems(v, *count, *item, depth);
  if (json_) out_ << "}";
}

void Output::writeItems(const Value &v, const PropertyInfo &count, const MethodInfo &item, int depth) {
  CallResult counted = host_.getProperty(v, count.name);
  if (!counted.exception.isNil()) raised_.push_back(std::move(counted.exception));
  const int64_t n = counted.result.asInteger();
  out_ << (json_ ? ", \"items\": [" : " items [");
  int64_t i = 1;
  for (; i <= n && itemsLeft_ > 0 && out_; ++i) {
    --itemsLeft_;  // before the item, whose own items count too
    std::vector<Value> args{Value::integer(i)};
    CallResult r = host_.invoke(item, args, &v);
    if (!r.exception.isNil()) raised_.push_back(std::move(r.exception));
    if (i > 1) out_ << ", ";
    write(r.result, depth + 1);
  }
  out_ << "]";
  // Counted, not read: a Count the plug-in made up costs no calls.
  if (const int64_t left = n - (i - 1); left > 0)
    out_ << (json_ ? ", \"itemsLeftOut\": " : " and ") << left << (json_ ? "" : " more left out");
}

// Takes the stream as a parameter because exceptions are labelled on standard error and results on
// the normal output.
void Output::lineLabel(TextOut &to) const {
  if (line_ > 0) to << line_ << ": ";
}

void Output::lineMember() {
  // Ends in a comma, so another member must follow it.
  if (line_ > 0) out_ << "\"line\": " << line_ << ", ";
}

void Output::printResult(const Value &v, bool hasResult, const std::vector<std::pair<std::string, const Value *>> &byRef) {
  auto value = [&](const Value &x) {
    startResult();
    write(x, 0);
  };
  if (json_ && (!byRef.empty() || (line_ > 0 && hasResult))) {
    out_ << "{";
    lineMember();
    out_ << "\"result\": ";
    // With by-reference values but no result, null keeps the member present for readers of the
    // JSON.
    if (hasResult) value(v);
    else out_ << "null";
    if (!byRef.empty()) {
      out_ << ", \"byref\": {";
      bool first = true;
      for (auto &[name, byRefValue] : byRef) {
        out_ << (first ? "" : ", ");
        writeJsonString(out_, name);
        out_ << ": ";
        value(*byRefValue);
        first = false;
      }
      out_ << "}";
    }
    out_ << "}\n";
    return;
  }
  if (hasResult) {
    lineLabel(out_);
    value(v);
    out_ << "\n";
  }
  for (auto &[name, byRefValue] : byRef) {
    lineLabel(out_);
    out_ << name << " = ";
    value(*byRefValue);
    out_ << "\n";
  }
}

bool Output::printRaised() {
  std::vector<Value> raised = std::move(raised_);
  raised_.clear();
  for (const Value &e : raised) printException(e);
  return !raised.empty();
}

void Output::printException(const Value &exception) {
  std::string message;
  if (CallResult r = host_.getProperty(exception, "Message"); r.ok() && !r.result.isNil()) {
    std::optional<std::string> converted;
    message = textOf(r.result, converted).value_or(bytesOf(r.result));
  }
  if (json_) {
    out_ << "{";
    lineMember();
    out_ << "\"exception\": {\"class\": ";
    writeJsonString(out_, exception.className());
    out_ << ", \"message\": ";
    writeJsonString(out_, message);
    out_ << "}}\n";
  }
  TextOut &errors = standardError();
  lineLabel(errors);
  errors << printableText(exception.className()) << ": ";
  // The message as a string result would print: its text, or its bytes when it is not UTF-8.
  if (zkt::IsWellFormedUTF8(message)) {
    writeText(errors, message);
  } else {
    errors << "hex:";
    writeHex(errors, message);
  }
  errors << "\n";
}

void Output::describe() {
  const Registry &registry = host_.registry();
  const std::optional<double> hostVersion = host_.version();
  // The version as it was written: the fewest digits that read back as the same number.
  const std::string hostVersionText = hostVersion ? shortestNumberText(*hostVersion) : "none";
  const std::string version = registry.pluginVersion() ? std::to_string(*registry.pluginVersion()) : "";
  // The extension records name their class as registered, which may differ from the host's
  // spelling; the registration events keep that word in order.
  std::vector<std::string> extensionWords;
  for (const RegistrationEvent &e : registry.events())
    if (e.kind == RegistrationEvent::Kind::Extension) extensionWords.push_back(e.name);
  auto extensionWord = [&](size_t i) { return i < extensionWords.size() ? extensionWords[i] : ""; };
  // What the host answered for each name the plug-in asked its resolver for, so that a plug-in's
  // author sees a service this host lacks before a null from it shows as a wrong result.
  const std::vector<Host::ServiceRequest> requests = host_.requestedServices();
  auto answerOf = [](Host::ServiceAnswer answer) {
    switch (answer) {
      case Host::ServiceAnswer::Served: return "served";
      case Host::ServiceAnswer::Withheld: return "withheld";
      case Host::ServiceAnswer::Unknown: break;
    }
    return "unknown";
  };

  if (!json_) {
    out_ << "plug-in version: " << (version.empty() ? "none" : version) << "\n";
    out_ << "host version: " << hostVersionText << "\n";
    // What the plug-in wrote, printable: a name or declaration holds what the plug-in chose.
    for (const ClassInfo *cls : registry.pluginClasses()) {
      out_ << "class " << printableText(cls->name) << " (instance size " << cls->dataSize << ")\n";
      for (const PropertyInfo &p : cls->properties)
        out_ << "  property " << printableText(p.name) << " as " << printableText(p.typeText) << " (" << accessOf(p)
             << ")\n";
      for (const MethodInfo &m : cls->methods) out_ << "  method " << printableText(m.text) << "\n";
      for (const MethodInfo &m : cls->sharedMethods) out_ << "  shared method " << printableText(m.text) << "\n";
    }
    for (size_t i = 0; i < registry.extensions().size(); ++i) {
      const ExtensionInfo &e = registry.extensions()[i];
      out_ << "extension of " << printableText(e.className) << "\n";
      const auto &methods = registry.findClass(e.className)->extensionMethods;
      for (size_t m = e.firstMethod; m < e.firstMethod + e.methodCount; ++m)
        out_ << "  method " << printableText(methods[m].text) << "\n";
    }
    for (const MethodInfo &m : registry.globalMethods()) out_ << "method " << printableText(m.text) << "\n";
    for (const std::string &d : registry.diagnostics()) out_ << "refused: " << printableText(d) << "\n";
    for (const Host::ServiceRequest &r : requests) {
      out_ << "service ";
      writeText(out_, r.name);
      out_ << ": " << answerOf(r.answer) << "\n";
    }
    return;
  }
  // The words that hold numbers, numbered as in the records, exactly as registered; the words
  // that point somewhere are shown by what they point to.
  auto words = [](const auto &kept, std::initializer_list<int> numbers) {
    std::string out = "{";
    bool first = true;
    for (int n : numbers) {
      out += std::string(first ? "" : ", ") + "\"" + std::to_string(n) + "\": " + std::to_string(kept.words[size_t(n - 1)]);
      first = false;
    }
    return out + "}";
  };
  auto methodList = [&](auto begin, auto end) {
    std::string out = "[";
    for (auto m = begin; m != end; ++m)
      out += std::string(m == begin ? "" : ", ") + "{\"declaration\": " + jsonString(m->text) + ", \"words\": " +
             words(m->record, {2, 4}) + "}";
    return out + "]";
  };
  auto list = [&](const std::vector<MethodInfo> &methods) { return methodList(methods.begin(), methods.end()); };
  out_ << "{\"version\": " << (version.empty() ? "null" : version)
       << ", \"hostVersion\": " << (hostVersion ? hostVersionText : "null") << ", \"classes\": [";
  bool first = true;
  for (const ClassInfo *cls : registry.pluginClasses()) {
    out_ << (first ? "" : ", ") << "{\"name\": " << jsonString(cls->name) << ", \"size\": " << cls->dataSize
         << ", \"constructor\": " << (cls->constructor ? "true" : "false")
         << ", \"destructor\": " << (cls->destructor ? "true" : "false")
         << ", \"words\": " << words(cls->record, {1, 3, 4, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25})
         << ", \"properties\": [";
    for (size_t i = 0; i < cls->properties.size(); ++i) {
      const PropertyInfo &p = cls->properties[i];
      out_ << (i ? ", " : "") << "{\"name\": " << jsonString(p.name) << ", \"type\": " << jsonString(p.typeText)
           << ", \"access\": " << jsonString(accessOf(p)) << ", \"words\": " << words(p.record, {1, 4, 7, 8, 9, 10})
           << "}";
    }
    out_ << "], \"methods\": " << list(cls->methods) << ", \"sharedMethods\": " << list(cls->sharedMethods) << "}";
    first = false;
  }
  out_ << "], \"extensions\": [";
  for (size_t i = 0; i < registry.extensions().size(); ++i) {
    const ExtensionInfo &e = registry.extensions()[i];
    const auto &methods = registry.findClass(e.className)->extensionMethods;
    auto begin = methods.begin() + long(e.firstMethod);
    out_ << (i ? ", " : "") << "{\"class\": " << jsonString(extensionWord(i))
         << ", \"hostClass\": " << jsonString(e.className) << ", \"words\": "
         << words(e.record, {1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})
         << ", \"methods\": " << methodList(begin, begin + long(e.methodCount)) << "}";
  }
  out_ << "], \"methods\": " << list(registry.globalMethods()) << ", \"refused\": [";
  for (size_t i = 0; i < registry.diagnostics().size(); ++i)
    out_ << (i ? ", " : "") << jsonString(registry.diagnostics()[i]);
  out_ << "], \"services\": [";
  for (size_t i = 0; i < requests.size(); ++i)
    out_ << (i ? ", " : "") << "{\"name\": " << jsonString(requests[i].name) << ", \"answer\": \""
         << answerOf(requests[i].answer) << "\"}";
  out_ << "]}\n";
}

}  // namespace zkthost
