/*
 * Checks the records captured from a plug-in against the memory of its module and the version the
 * host expects. RecordFaults walks the records and their tables, adding a line of text for each
 * fault, and ends with what the registry refused. VersionFault judges the order and number of
 * version reports, CheckInstanceSizes lists the data sizes of classes, and RecordSummary writes
 * the records out as text. The records are read in place, so RecordFaults asks the image whether a
 * record or table lies inside the module before it reads its fields.
 */
#include "validator/record_rules.h"

#include <cstddef>

#include "host/registration/definitions.h"
#include "host/registration/definition_rules.h"
#include "host/words/printable_text.h"

namespace zkthost {
namespace {

std::string TextOf(const char *text) {
  if (text == nullptr) return "(none)";
  return quotedText(text);
}

// Collects the lines in the order they are found. take() moves the list out, so it comes last.
class Faults {
 public:
  void add(const std::string &where, const std::string &what) { lines_.push_back(where + ": " + what); }
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// A table of `count` records of `size` bytes: false when it cannot be read safely. A table that
// breaks the host's rules was refused by the registry, which reported it.
bool TableReadable(const void *table, intptr_t count, std::size_t size, const std::string &where,
                   const std::string &what, const ModuleImage &image, Faults &faults) {
  // An empty table also gives false, without a fault, since there is nothing to read. A refused
  // one adds no line here because RecordFaults lists the registry's refusals itself.
  if (count == 0 || tableProblem(table, count)) return false;
  // The whole range is tested, not just its start: 3 records of 40 bytes need 120 bytes inside the
  // module.
  if (!image.contains(table, std::size_t(count) * size)) {
    faults.add(where, "a table of " + std::to_string(count) + " " + what + " that does not lie inside the module");
    return false;
  }
  return true;
}

void CheckMethods(const MethodRecord *table, intptr_t count, const std::string &where, const ModuleImage &image,
                  Faults &faults) {
  if (!TableReadable(table, count, sizeof(MethodRecord), where, "method records", image, faults)) return;
  for (intptr_t i = 0; i < count; ++i) {
    const MethodRecord &m = table[i];
    // A null function adds no fault here; one that is set must point into the module. Messages
    // number methods from 1.
    if (m.function != nullptr && !image.contains(m.function))
      faults.add(where + ", method " + std::to_string(i + 1) + " " + TextOf(m.declaration),
                 "a function outside the module");
  }
}

void CheckProperties(const ClassRecord &cls, const std::string &where, const ModuleImage &image, Faults &faults) {
  if (!TableReadable(cls.properties, cls.propertyCount, sizeof(PropertyRecord), where, "property records", image,
                     faults))
    return;
  for (intptr_t i = 0; i < cls.propertyCount; ++i) {
    const PropertyRecord &p = cls.properties[i];
    // Null and the marker kDirectAccess are let through before the image is asked. The getter and
    // setter are judged separately, so a property with two bad accessors adds two lines.
    for (void *accessor : {p.getter, p.setter})
      if (accessor != nullptr && accessor != kDirectAccess && !image.contains(accessor))
        faults.add(where + ", property " + std::to_string(i + 1) + " " + TextOf(p.name), "an accessor outside the module");
  }
}

// A class or extension record, which the host reads where the plug-in keeps it.
const ClassRecord *RecordInside(const CapturedRecord &c, const std::string &where, const ModuleImage &image,
                                Faults &faults) {
  if (c.record == nullptr) return nullptr;
  // The full size of the record must fit before a field is read. A null result tells the caller to
  // leave the record alone, whether it was null, which adds no fault, or outside the module.
  if (!image.contains(c.record, sizeof(ClassRecord))) {
    faults.add(where, "the record does not lie inside the module");
    return nullptr;
  }
  return static_cast<const ClassRecord *>(c.record);
}

}  // namespace

std::vector<std::string> RecordFaults(const std::vector<CapturedRecord> &records, const ModuleImage &image,
                                      const Registry &registry) {
  Faults faults;
  // Each kind is numbered on its own, and the number goes up even for a record that cannot be
  // read: class, extension, class become "class record 1", "extension record 1" and "class record
  // 2".
  int classes = 0, extensions = 0, methods = 0;
  for (const CapturedRecord &c : records) {
    switch (c.kind) {
      case CapturedRecord::Kind::Version: break;
      case CapturedRecord::Kind::Class: {
        const std::string where = "class record " + std::to_string(++classes);
        const ClassRecord *cls = RecordInside(c, where, image, faults);
        if (cls == nullptr) break;
        // The name is read from the record itself, so this must stay after RecordInside has
        // accepted it.
        const std::string at = where + " " + TextOf(cls->name);
        for (void *f : {cls->constructor, cls->destructor})
          if (f != nullptr && !image.contains(f)) faults.add(at, "a constructor or destructor outside the module");
        CheckProperties(*cls, at, image, faults);
        CheckMethods(cls->methods, cls->methodCount, at, image, faults);
        CheckMethods(cls->sharedMethods, cls->sharedMethodCount, at + " (shared)", image, faults);
        break;
      }
      case CapturedRecord::Kind::Extension: {
        const std::string where = "extension record " + std::to_string(++extensions);
        // An extension comes in the same ClassRecord type, but only its methods table is checked
        // here.
        const ClassRecord *ext = RecordInside(c, where, image, faults);
        if (ext == nullptr) break;
        CheckMethods(ext->methods, ext->methodCount, where + " " + TextOf(ext->name), image, faults);
        break;
      }
      case CapturedRecord::Kind::Method: {
        const std::string where = "global method record " + std::to_string(++methods);
        // A global method is treated as a table of one record, which gives it the same range test
        // as the tables of a class.
        if (c.record != nullptr) CheckMethods(static_cast<const MethodRecord *>(c.record), 1, where, image, faults);
        break;
      }
    }
  }
  for (const RegistrationEvent &e : registry.events())
    if (e.kind == RegistrationEvent::Kind::Refused) faults.add("the host", "refused a record: " + e.name);
  return faults.take();
}

// Returns the first fault that applies, or an empty string when the version was reported once,
// first, and equals kRecordVersion. The empty list is ruled out at the start because front() needs
// an element.
std::string VersionFault(const std::vector<CapturedRecord> &records) {
  if (records.empty()) return "nothing was reported or registered";
  size_t reports = 0;
  for (const CapturedRecord &c : records) reports += c.kind == CapturedRecord::Kind::Version;
  if (reports == 0) return "no record version was reported";
  // At least one report exists by now, so class then version ends here, while version, class,
  // version passes on to the next test and gives "reported 2 times".
  if (records.front().kind != CapturedRecord::Kind::Version)
    return "a record was registered before the record version was reported";
  if (reports > 1) return "the record version was reported " + std::to_string(reports) + " times";
  if (records.front().version != kRecordVersion)
    return "version " + std::to_string(records.front().version) + " was reported, not " + std::to_string(kRecordVersion);
  return "";
}

InstanceSizes CheckInstanceSizes(const std::vector<CapturedRecord> &records) {
  InstanceSizes out;
  for (const CapturedRecord &c : records) {
    if (c.kind != CapturedRecord::Kind::Class || c.record == nullptr) continue;
    const char *name = static_cast<const ClassRecord *>(c.record)->name;
    const std::string entry = (name != nullptr ? printableText(name) : "(unnamed)") + " " + std::to_string(c.dataSize);
    if (!out.received.empty()) out.received += ", ";
    out.received += entry;
    // Sizes must be multiples of 16 and not negative: 0 and 32 pass, 24 and -16 are listed as
    // unrounded. The entry is in the received list either way.
    if (c.dataSize < 0 || c.dataSize % 16 != 0) out.unrounded.push_back(entry);
  }
  return out;
}

std::string RecordSummary(const std::vector<CapturedRecord> &records, const ModuleImage &image) {
  std::string out;
  auto methodsOf = [&](const MethodRecord *table, intptr_t count, const char *label) {
    // The sign is tested before the cast: a count of -1 would become the largest size_t and the
    // product would wrap. A table that does not pass is left out of the summary without a line.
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
    // This must come before the cast below, since a global method's record is a MethodRecord and
    // not a ClassRecord.
    if (c.kind == CapturedRecord::Kind::Method) {
      methodsOf(static_cast<const MethodRecord *>(c.record), 1, "method");
      continue;
    }
    const auto &cls = *static_cast<const ClassRecord *>(c.record);
    out += std::string(c.kind == CapturedRecord::Kind::Class ? "class " : "extension ") + TextOf(cls.name) + " " +
           std::to_string(cls.version) + " size " + std::to_string(c.dataSize) + " " + image.offsetOf(cls.constructor) +
           " " + image.offsetOf(cls.destructor) + " " + std::to_string(cls.flags) + "\n";
    // As for methods, the count must be positive before it is cast, and the whole table must lie
    // inside the module; otherwise the property lines are left out and the methods still follow.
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
