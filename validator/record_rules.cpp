#include "validator/record_rules.h"

#include <cstddef>
#include <set>

#include "host/case_folding.h"
#include "host/declaration.h"
#include "host/field_width.h"
#include "host/plugin_records.h"

namespace zkthost {
namespace {

std::string TextOf(const char *text) {
  if (text == nullptr) return "(none)";
  std::string out(1, '"');
  out.append(text).push_back('"');
  return out;
}

// The alignment a field of the type has inside a record of this machine.
std::size_t FieldAlignment(BaseType type) {
  struct WithDouble {
    char c;
    double d;
  };
  struct WithPointer {
    char c;
    void *p;
  };
  switch (type) {
    case BaseType::Boolean: return 1;
    case BaseType::Double: return offsetof(WithDouble, d);
    case BaseType::String: return offsetof(WithPointer, p);
    default: return fieldWidth(type);
  }
}

// The property types a record may name.
bool PropertyType(const char *name, BaseType *out) {
  static const std::pair<const char *, BaseType> kTypes[] = {{"Boolean", BaseType::Boolean},
                                                             {"Integer", BaseType::Integer},
                                                             {"String", BaseType::String},
                                                             {"Color", BaseType::Color},
                                                             {"Double", BaseType::Double}};
  if (name == nullptr) return false;
  for (const auto &[typeName, base] : kTypes)
    if (equalsIgnoreCase(name, typeName)) {
      *out = base;
      return true;
    }
  return false;
}

// What tells two methods of one table apart: the name and the parameters' types.
std::string Signature(const Declaration &d) {
  std::string out = foldCase(d.name) + "(";
  for (size_t i = 0; i < d.params.size(); ++i)
    out += (i ? ", " : "") + std::string(d.params[i].byRef ? "byref " : "") + typeName(d.params[i].type);
  return out + ")";
}

class Faults {
 public:
  void add(const std::string &where, const std::string &what) { lines_.push_back(where + ": " + what); }
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// A table of `count` records of `size` bytes: false when it cannot be read safely.
bool TableReadable(const void *table, intptr_t count, std::size_t size, const std::string &where,
                   const std::string &what, const ModuleImage &image, Faults &faults) {
  if (count < 0) {
    faults.add(where, "a negative count of " + what);
    return false;
  }
  if (count == 0) return false;
  if (table == nullptr) {
    faults.add(where, std::to_string(count) + " " + what + " without a table");
    return false;
  }
  if (!image.contains(table, std::size_t(count) * size)) {
    faults.add(where, "a table of " + std::to_string(count) + " " + what + " that does not lie inside the module");
    return false;
  }
  return true;
}

void CheckMethods(const MethodRecord *table, intptr_t count, const std::string &where, const ModuleImage &image,
                  std::set<std::string> &signatures, Faults &faults) {
  if (!TableReadable(table, count, sizeof(MethodRecord), where, "method records", image, faults)) return;
  for (intptr_t i = 0; i < count; ++i) {
    const MethodRecord &m = table[i];
    const std::string at = where + ", method " + std::to_string(i + 1) + " " + TextOf(m.declaration);
    if (m.function == nullptr) faults.add(at, "no function");
    else if (!image.contains(m.function)) faults.add(at, "a function outside the module");
    if (m.declaration == nullptr || *m.declaration == '\0') {
      faults.add(at, "no declaration");
      continue;
    }
    ParseResult parsed = parseDeclaration(m.declaration);
    if (!parsed.declaration) {
      faults.add(at, "the declaration does not parse: " + parsed.error);
      continue;
    }
    if (!signatures.insert(Signature(*parsed.declaration)).second)
      faults.add(at, "a second method " + parsed.declaration->name + " with the same parameter types");
  }
}

void CheckProperties(const ClassRecord &cls, const std::string &where, intptr_t dataSize, const ModuleImage &image,
                     Faults &faults) {
  if (!TableReadable(cls.properties, cls.propertyCount, sizeof(PropertyRecord), where, "property records", image,
                     faults))
    return;
  std::set<std::string> names;
  for (intptr_t i = 0; i < cls.propertyCount; ++i) {
    const PropertyRecord &p = cls.properties[i];
    const std::string at = where + ", property " + std::to_string(i + 1) + " " + TextOf(p.name);
    if (p.name == nullptr || *p.name == '\0') faults.add(at, "no name");
    else if (!names.insert(foldCase(p.name)).second) faults.add(at, "a second property of that name");
    BaseType type;
    if (!PropertyType(p.type, &type)) {
      faults.add(at, "the type " + TextOf(p.type) + " is none of Boolean, Integer, String, Color, Double");
      continue;
    }
    if (p.getter == nullptr) faults.add(at, "no getter");
    for (void *accessor : {p.getter, p.setter})
      if (accessor != nullptr && accessor != kDirectAccess && !image.contains(accessor))
        faults.add(at, "an accessor outside the module");
    if (p.getter != kDirectAccess && p.setter != kDirectAccess) continue;
    const std::size_t width = fieldWidth(type), alignment = FieldAlignment(type);
    if (p.param < 0 || dataSize < 0 || std::size_t(p.param) + width > std::size_t(dataSize))
      faults.add(at, "the field at " + std::to_string(p.param) + " (" + std::to_string(width) +
                         " bytes) lies outside the instance data of " + std::to_string(dataSize) + " bytes");
    else if (std::size_t(p.param) % alignment != 0)
      faults.add(at, "the field at " + std::to_string(p.param) + " is not aligned to " + std::to_string(alignment) +
                         " bytes for its type");
  }
}

}  // namespace

std::vector<std::string> RecordFaults(const std::vector<CapturedRecord> &records, const ModuleImage &image,
                                      const Registry &registry) {
  Faults faults;
  std::set<std::string> classNames, globalSignatures;
  int classes = 0, extensions = 0, methods = 0;
  for (const CapturedRecord &c : records) {
    switch (c.kind) {
      case CapturedRecord::Kind::Version: break;
      case CapturedRecord::Kind::Class: {
        const std::string where = "class record " + std::to_string(++classes);
        if (c.record == nullptr) {
          faults.add(where, "no record");
          break;
        }
        if (!image.contains(c.record, sizeof(ClassRecord))) faults.add(where, "the record does not lie inside the module");
        const auto &cls = *static_cast<const ClassRecord *>(c.record);
        const std::string at = where + " " + TextOf(cls.name);
        if (cls.version != 9) faults.add(at, "record version " + std::to_string(cls.version) + ", not 9");
        if (cls.name == nullptr || *cls.name == '\0') faults.add(at, "no class name");
        else if (!classNames.insert(foldCase(cls.name)).second) faults.add(at, "a second class of that name");
        for (void *f : {cls.constructor, cls.destructor})
          if (f != nullptr && !image.contains(f)) faults.add(at, "a constructor or destructor outside the module");
        CheckProperties(cls, at, c.dataSize, image, faults);
        std::set<std::string> own, shared;
        CheckMethods(cls.methods, cls.methodCount, at, image, own, faults);
        CheckMethods(cls.sharedMethods, cls.sharedMethodCount, at + " (shared)", image, shared, faults);
        break;
      }
      case CapturedRecord::Kind::Extension: {
        const std::string where = "extension record " + std::to_string(++extensions);
        if (c.record == nullptr) {
          faults.add(where, "no record");
          break;
        }
        const auto &ext = *static_cast<const ClassRecord *>(c.record);
        const std::string at = where + " " + TextOf(ext.name);
        if (ext.name == nullptr || *ext.name == '\0') faults.add(at, "no class name");
        std::set<std::string> own;
        CheckMethods(ext.methods, ext.methodCount, at, image, own, faults);
        break;
      }
      case CapturedRecord::Kind::Method: {
        const std::string where = "global method record " + std::to_string(++methods);
        if (c.record == nullptr) {
          faults.add(where, "no record");
          break;
        }
        CheckMethods(static_cast<const MethodRecord *>(c.record), 1, where, image, globalSignatures, faults);
        break;
      }
    }
  }
  for (const RegistrationEvent &e : registry.events())
    if (e.kind == RegistrationEvent::Kind::Refused) faults.add("the host", "refused a record: " + e.name);
  return faults.take();
}

std::string VersionFault(const std::vector<CapturedRecord> &records) {
  if (records.empty()) return "nothing was reported or registered";
  size_t reports = 0;
  for (const CapturedRecord &c : records) reports += c.kind == CapturedRecord::Kind::Version;
  if (reports == 0) return "no record version was reported";
  if (records.front().kind != CapturedRecord::Kind::Version)
    return "a record was registered before the record version was reported";
  if (reports > 1) return "the record version was reported " + std::to_string(reports) + " times";
  if (records.front().version != 9) return "version " + std::to_string(records.front().version) + " was reported, not 9";
  return "";
}

InstanceSizes CheckInstanceSizes(const std::vector<CapturedRecord> &records) {
  InstanceSizes out;
  for (const CapturedRecord &c : records) {
    if (c.kind != CapturedRecord::Kind::Class || c.record == nullptr) continue;
    const char *name = static_cast<const ClassRecord *>(c.record)->name;
    const std::string entry = (name != nullptr ? name : "(unnamed)") + std::string(" ") + std::to_string(c.dataSize);
    if (!out.received.empty()) out.received += ", ";
    out.received += entry;
    if (c.dataSize < 0 || c.dataSize % 16 != 0) out.unrounded.push_back(entry);
  }
  return out;
}

std::string RecordSummary(const std::vector<CapturedRecord> &records, const ModuleImage &image) {
  std::string out;
  auto methodsOf = [&](const MethodRecord *table, intptr_t count, const char *label) {
    if (count <= 0 || !image.contains(table, std::size_t(count) * sizeof(MethodRecord))) return;
    for (intptr_t i = 0; i < count; ++i)
      out += std::string("  ") + label + " " + TextOf(table[i].declaration) + " " + image.offsetOf(table[i].function) +
             " " + std::to_string(table[i].flags) + "\n";
  };
  for (const CapturedRecord &c : records) {
    if (c.kind == CapturedRecord::Kind::Version) {
      out += "version " + std::to_string(c.version) + "\n";
      continue;
    }
    if (c.record == nullptr) {
      out += "no record\n";
      continue;
    }
    if (c.kind == CapturedRecord::Kind::Method) {
      methodsOf(static_cast<const MethodRecord *>(c.record), 1, "method");
      continue;
    }
    const auto &cls = *static_cast<const ClassRecord *>(c.record);
    out += std::string(c.kind == CapturedRecord::Kind::Class ? "class " : "extension ") + TextOf(cls.name) + " " +
           std::to_string(cls.version) + " size " + std::to_string(c.dataSize) + " " + image.offsetOf(cls.constructor) +
           " " + image.offsetOf(cls.destructor) + " " + std::to_string(cls.flags) + "\n";
    if (cls.propertyCount > 0 && image.contains(cls.properties, std::size_t(cls.propertyCount) * sizeof(PropertyRecord)))
      for (intptr_t i = 0; i < cls.propertyCount; ++i) {
        const PropertyRecord &p = cls.properties[i];
        out += "  property " + TextOf(p.name) + " " + TextOf(p.type) + " " + std::to_string(p.flags) + " " +
               image.offsetOf(p.getter) + " " + image.offsetOf(p.setter) + " " + std::to_string(p.param) + "\n";
      }
    methodsOf(cls.methods, cls.methodCount, "method");
    methodsOf(cls.sharedMethods, cls.sharedMethodCount, "shared");
  }
  return out;
}

}  // namespace zkthost
