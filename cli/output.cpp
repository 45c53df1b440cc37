#include "cli/output.h"

#include <cstdio>
#include <iostream>

#include "host/encodings.h"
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
        items.push_back(render(Value::retain(HandleKind::String, static_cast<void **>(a->elements)[i]), depth + 1));
        break;
      case ArrayElement::Object:
        items.push_back(render(Value::retain(HandleKind::Object, static_cast<void **>(a->elements)[i]), depth + 1));
        break;
    }
  }
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::string Output::renderObject(const Value &v, int depth) {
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

void Output::printResult(const Value &v, bool hasResult) {
  if (!hasResult) return;
  std::cout << render(v, 0) << "\n";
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
    for (const RegistrationEvent &e : host_.registry().events())
      if (e.kind == RegistrationEvent::Kind::Extension) {
        std::cout << "extension of " << e.name << "\n";
        for (const MethodInfo &m : host_.registry().findClass(e.name)->extensionMethods) std::cout << "  method " << m.text << "\n";
      }
    for (const MethodInfo &m : host_.registry().globalMethods()) std::cout << "method " << m.text << "\n";
    for (const std::string &d : host_.registry().diagnostics()) std::cout << "refused: " << d << "\n";
    return;
  }
  auto list = [&](const std::vector<MethodInfo> &methods) {
    std::string out = "[";
    for (size_t i = 0; i < methods.size(); ++i) out += (i ? ", " : "") + decl(methods[i]);
    return out + "]";
  };
  std::cout << "{\"version\": " << version << ", \"classes\": [";
  bool first = true;
  for (const ClassInfo *cls : host_.registry().pluginClasses()) {
    std::cout << (first ? "" : ", ") << "{\"name\": " << jsonString(cls->name) << ", \"size\": " << cls->dataSize
              << ", \"properties\": [";
    for (size_t i = 0; i < cls->properties.size(); ++i) {
      const PropertyInfo &p = cls->properties[i];
      std::cout << (i ? ", " : "") << "{\"name\": " << jsonString(p.name)
                << ", \"type\": " << jsonString(typeName({p.type, "", false}))
                << ", \"access\": " << jsonString(accessOf(p)) << "}";
    }
    std::cout << "], \"methods\": " << list(cls->methods) << ", \"sharedMethods\": " << list(cls->sharedMethods)
              << "}";
    first = false;
  }
  std::cout << "], \"extensions\": [";
  first = true;
  for (const RegistrationEvent &e : host_.registry().events())
    if (e.kind == RegistrationEvent::Kind::Extension) {
      std::cout << (first ? "" : ", ") << "{\"class\": " << jsonString(e.name)
                << ", \"methods\": " << list(host_.registry().findClass(e.name)->extensionMethods) << "}";
      first = false;
    }
  std::cout << "], \"methods\": " << list(host_.registry().globalMethods()) << ", \"refused\": [";
  for (size_t i = 0; i < host_.registry().diagnostics().size(); ++i)
    std::cout << (i ? ", " : "") << jsonString(host_.registry().diagnostics()[i]);
  std::cout << "]}\n";
}

}  // namespace zkthost
