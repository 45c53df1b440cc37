#include "cli/output.h"

#include <cstdio>
#include <iostream>

#include "host/encodings.h"
#include "host/folder_items.h"
#include "host/hex.h"

namespace zkthost {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

namespace {

// The text of a string as UTF-8, when its bytes convert; untagged bytes count when they are UTF-8.
std::optional<std::string> textOf(const Value &s) {
  uint32_t from = s.encoding() == kEncodingNone ? kEncodingUTF8 : s.encoding();
  auto text = convertText(s.bytes(), from, kEncodingUTF8);
  if (text && from == kEncodingUTF8 && !convertText(*text, kEncodingUTF8, kEncodingUTF16)) return std::nullopt;
  return text;
}

std::string accessOf(const PropertyInfo &p) {
  std::string read = p.direct ? "field" : "getter";
  if (!p.writable) return read + ", read-only";
  return read + ", " + (p.directWrite ? "field" : "setter");
}

}  // namespace

Output::Output(Host &host, bool json) : host_(host), json_(json) {}

std::string Output::render(const Value &v, int depth) {
  using T = Value::Type;
  switch (v.type()) {
    case T::Nil: return json_ ? "null" : "nil";
    case T::Integer:
    case T::Color: return std::to_string(v.asInteger());
    case T::Boolean: return v.asBoolean() ? "true" : "false";
    case T::Double: {
      char buf[64];
      snprintf(buf, sizeof buf, "%.17g", v.asDouble());
      return buf;
    }
    case T::String: {
      auto text = textOf(v);
      if (!json_) return text ? *text : "hex:" + toHex(v.bytes());
      return "{\"encoding\": " + std::to_string(v.encoding()) + ", \"hex\": \"" + toHex(v.bytes()) +
             "\", \"text\": " + (text ? jsonString(*text) : "null") + "}";
    }
    case T::MemoryBlock: {
      auto *b = static_cast<MemoryBlockRecord *>(v.handle());
      std::string_view bytes(reinterpret_cast<const char *>(b->data), size_t(b->size));
      if (!json_) return "memoryblock(" + std::to_string(b->size) + ") hex:" + toHex(bytes);
      return "{\"size\": " + std::to_string(b->size) + ", \"hex\": \"" + toHex(bytes) + "\"}";
    }
    case T::Array: return renderArray(v, depth);
    case T::Object: return renderObject(v, depth);
  }
  return "";
}

std::string Output::renderArray(const Value &v, int depth) {
  auto *a = static_cast<ArrayRecord *>(v.handle());
  std::vector<std::string> items;
  for (int32_t i = 0; i < a->count; ++i) {
    switch (a->elementType) {
      case ArrayElement::Integer: items.push_back(std::to_string(static_cast<int32_t *>(a->elements)[i])); break;
      case ArrayElement::Double: items.push_back(render(Value::number(static_cast<double *>(a->elements)[i]), depth)); break;
      case ArrayElement::Boolean: items.push_back(static_cast<uint8_t *>(a->elements)[i] ? "true" : "false"); break;
      case ArrayElement::String:
        items.push_back(render(Value::retain(host_.ledger(), HandleKind::String, static_cast<void **>(a->elements)[i]), depth + 1));
        break;
      case ArrayElement::Object:
        items.push_back(render(Value::retain(host_.ledger(), HandleKind::Object, static_cast<void **>(a->elements)[i]), depth + 1));
        break;
    }
  }
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::string Output::renderObject(const Value &v, int depth) {
  if (auto path = folderItemPath(host_, v.handle()))
    return json_ ? "{\"class\": \"FolderItem\", \"path\": " + jsonString(*path) + "}" : *path;
  const ClassInfo *cls = host_.classOf(v.handle());
  std::string props;
  bool first = true;
  std::vector<const ClassInfo *> chain;
  for (const ClassInfo *c = cls; c; c = c->super) chain.insert(chain.begin(), c);
  const PropertyInfo *count = nullptr;
  for (const ClassInfo *c : chain) {
    for (const PropertyInfo &p : c->properties) {
      CallResult r = host_.getProperty(v, p.name);
      if (!r.ok()) continue;
      if (equalsIgnoreCase(p.name, "Count") && p.type == BaseType::Integer) count = &p;
      props += std::string(first ? "" : ", ") + (json_ ? jsonString(p.name) + ": " : p.name + " = ") +
               render(r.result, depth + 1);
      first = false;
    }
  }
  std::string out = json_ ? "{\"class\": " + jsonString(cls->name) + ", \"properties\": {" + props + "}"
                          : cls->name + " {" + props + "}";
  // The host's indexed-collection convention: Count and a method taking one integer.
  const MethodInfo *item = nullptr;
  for (const MethodInfo &m : cls->methods)
    if (m.declaration.params.size() == 1 && m.declaration.params[0].type.base == BaseType::Integer &&
        !m.declaration.params[0].type.isArray && m.declaration.result)
      item = &m;
  if (count != nullptr && item != nullptr && depth < 8) {
    int64_t n = host_.getProperty(v, count->name).result.asInteger();
    std::string items;
    for (int64_t i = 1; i <= n; ++i) {
      CallResult r = host_.callMethod(v, item->declaration.name, {Value::integer(i)});
      items += (i > 1 ? ", " : "") + render(r.result, depth + 1);
    }
    out += json_ ? ", \"items\": [" + items + "]" : " items [" + items + "]";
  }
  return out + (json_ ? "}" : "");
}

void Output::printResult(const Value &v, bool hasResult, const std::vector<std::pair<std::string, const Value *>> &byRef) {
  if (byRef.empty()) {
    if (hasResult) std::cout << render(v, 0) << "\n";
    return;
  }
  if (json_) {
    std::string fields;
    for (auto &[name, value] : byRef) fields += (fields.empty() ? "" : ", ") + jsonString(name) + ": " + render(*value, 0);
    std::cout << "{\"result\": " << (hasResult ? render(v, 0) : "null") << ", \"byref\": {" << fields << "}}\n";
    return;
  }
  if (hasResult) std::cout << render(v, 0) << "\n";
  for (auto &[name, value] : byRef) std::cout << name << " = " << render(*value, 0) << "\n";
}

void Output::printException(const Value &exception) {
  std::string message;
  if (CallResult r = host_.getProperty(exception, "Message"); r.ok() && !r.result.isNil())
    message = textOf(r.result).value_or(r.result.bytes());
  if (json_) {
    std::cout << "{\"exception\": {\"class\": " << jsonString(exception.className())
              << ", \"message\": " << jsonString(message) << "}}\n";
  }
  std::cerr << exception.className() << ": " << message << "\n";
}

void Output::describe() {
  auto decl = [&](const MethodInfo &m) { return json_ ? jsonString(m.text) : m.text; };
  std::string version = host_.registry().pluginVersion() ? std::to_string(*host_.registry().pluginVersion()) : (json_ ? "null" : "none");
  if (!json_) {
    std::cout << "plug-in version: " << version << "\n";
    for (const ClassInfo *cls : host_.registry().pluginClasses()) {
      std::cout << "class " << cls->name << " (instance size " << cls->dataSize << ")\n";
      for (const PropertyInfo &p : cls->properties)
        std::cout << "  property " << p.name << " as " << typeName({p.type, "", false}) << " (" << accessOf(p)
                  << ")\n";
      for (const MethodInfo &m : cls->methods) std::cout << "  method " << m.text << "\n";
      for (const MethodInfo &m : cls->sharedMethods) std::cout << "  shared method " << m.text << "\n";
    }
    for (const ExtensionInfo &e : host_.registry().extensions()) {
      std::cout << "extension of " << e.className << "\n";
      const auto &methods = host_.registry().findClass(e.className)->extensionMethods;
      for (size_t i = e.firstMethod; i < e.firstMethod + e.methodCount; ++i) std::cout << "  method " << methods[i].text << "\n";
    }
    for (const MethodInfo &m : host_.registry().globalMethods()) std::cout << "method " << m.text << "\n";
    for (const std::string &d : host_.registry().diagnostics()) std::cout << "refused: " << d << "\n";
    return;
  }
  // The words whose meaning is the host's, numbered as in the records, exactly as registered.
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
      out += std::string(m == begin ? "" : ", ") + "{\"declaration\": " + decl(*m) + ", \"words\": " +
             words(m->record, {2, 4}) + "}";
    return out + "]";
  };
  auto list = [&](const std::vector<MethodInfo> &methods) { return methodList(methods.begin(), methods.end()); };
  const Registry &registry = host_.registry();
  std::cout << "{\"version\": " << version << ", \"classes\": [";
  bool first = true;
  for (const ClassInfo *cls : registry.pluginClasses()) {
    std::cout << (first ? "" : ", ") << "{\"name\": " << jsonString(cls->name) << ", \"size\": " << cls->dataSize
              << ", \"words\": " << words(cls->record, {3, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23})
              << ", \"properties\": [";
    for (size_t i = 0; i < cls->properties.size(); ++i) {
      const PropertyInfo &p = cls->properties[i];
      std::cout << (i ? ", " : "") << "{\"name\": " << jsonString(p.name)
                << ", \"type\": " << jsonString(typeName({p.type, "", false}))
                << ", \"access\": " << jsonString(accessOf(p)) << ", \"words\": " << words(p.record, {1, 4, 8, 9, 10})
                << "}";
    }
    std::cout << "], \"methods\": " << list(cls->methods) << ", \"sharedMethods\": " << list(cls->sharedMethods)
              << "}";
    first = false;
  }
  std::cout << "], \"extensions\": [";
  first = true;
  for (const ExtensionInfo &e : registry.extensions()) {
    const auto &methods = registry.findClass(e.className)->extensionMethods;
    auto begin = methods.begin() + long(e.firstMethod);
    std::cout << (first ? "" : ", ") << "{\"class\": " << jsonString(e.className) << ", \"words\": "
              << words(e.record, {1, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})
              << ", \"methods\": " << methodList(begin, begin + long(e.methodCount)) << "}";
    first = false;
  }
  std::cout << "], \"methods\": " << list(registry.globalMethods()) << ", \"refused\": [";
  for (size_t i = 0; i < registry.diagnostics().size(); ++i)
    std::cout << (i ? ", " : "") << jsonString(registry.diagnostics()[i]);
  std::cout << "]}\n";
}

}  // namespace zkthost
