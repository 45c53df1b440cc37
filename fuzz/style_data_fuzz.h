// What both style-decoder fuzz targets share: one host with the plug-in loaded in-process, an
// input split into a text, its encoding, the host's version, a host failure to inject and the
// style data, and the checks made after every input. The result must be what the style data
// says: nil exactly when no run can be made, otherwise one run per record the host could make,
// each holding the record's values and the slice of the text its offsets give (or nil where the
// text cannot be cut or built). The setters are then run on the runs, and once everything is
// dropped the host's ledger of references must balance.
//
// Input layout: byte 0 chooses the text's encoding (low 3 bits; 7 is a nil text) and a failure
// of the host (high 5 bits: 16 to 23 fail the making of the nth object, 24 to 31 the nth build of
// a string); bytes 1 and 2 are the text's length, little-endian, whose low 12 bits count and
// whose high 4 bits choose more: bits 12 and 13 the host version (2013.0, 2012.5, 0.0, 2013.0),
// bit 14 a nil style string, bit 15 turns the failure into one of a conversion (16 to 23) or of a
// memory block (24 to 31). Then the text; the rest is the style data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "host/services/encodings.h"
#include "host/host.h"
#include "host/handles/handle_records.h"
#include "host/test_controls.h"
#include "plugin/host_services.h"
#include "plugin/plugin_entry.h"
#include "styledata/style_data_classes.h"

namespace zkt_fuzz {

inline zkthost::Host &TheHost() {
  static zkthost::Host *host = [] {
    auto *h = new zkthost::Host;
    h->loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
    return h;
  }();
  return *host;
}

[[noreturn]] inline void Fail(const std::string &what) {
  fprintf(stderr, "style data fuzz: %s\n%s", what.c_str(), TheHost().ledgerReport().c_str());
  abort();
}

inline void Expect(bool ok, const std::string &what) {
  if (!ok) Fail(what);
}

struct Input {
  bool nilText = false, nilStyles = false;
  uint32_t encoding = 0;
  double version = 2013.0;
  std::string_view text, styles;
  bool failing = false;
  zkthost::Failure failure = zkthost::Failure::NewInstance;
  int failAfter = 0;  // calls of the service that succeed before one fails

  bool fails(zkthost::Failure what) const { return failing && failure == what; }
  // The 0-based call of the service that fails, or -1.
  int failingCall(zkthost::Failure what) const { return fails(what) ? failAfter : -1; }
};

inline Input Split(const uint8_t *data, size_t size) {
  static const uint32_t kEncodings[] = {
      zkthost::kEncodingMacRoman, zkthost::kEncodingUTF8,  zkthost::kEncodingUTF16, zkthost::kEncodingUTF32,
      zkthost::kEncodingNone,     zkthost::kEncodingASCII, zkthost::kEncodingUTF8,  zkthost::kEncodingMacRoman};
  static const double kVersions[] = {2013.0, 2012.5, 0.0, 2013.0};
  Input in;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  if (bytes.size() < 3) {
    in.styles = bytes;
    return in;
  }
  const uint8_t control = data[0];
  in.encoding = kEncodings[control & 7];
  in.nilText = (control & 7) == 7;
  const unsigned field = unsigned(data[1]) | unsigned(data[2]) << 8;
  in.version = kVersions[(field >> 12) & 3];
  in.nilStyles = (field & 0x4000) != 0;
  const bool otherFailures = (field & 0x8000) != 0;
  const unsigned plan = control >> 3;
  if (plan >= 16) {
    in.failing = true;
    in.failAfter = int(plan & 7);
    if (plan < 24)
      in.failure = otherFailures ? zkthost::Failure::Conversion : zkthost::Failure::NewInstance;
    else
      in.failure = otherFailures ? zkthost::Failure::MemoryBlock : zkthost::Failure::StringBuild;
  }
  size_t length = field & 0x0FFF;
  bytes.remove_prefix(3);
  if (length > bytes.size()) length = bytes.size();
  in.text = bytes.substr(0, length);
  in.styles = bytes.substr(length);
  return in;
}

// The host keeps a few zero bytes after a string's text; making them unreadable catches a decoder
// that reads even one byte past the length it was given.
inline void PoisonAfterText(const zkthost::Value &s) {
  auto *record = static_cast<const zkthost::StringRecord *>(s.handle());
  if (record == nullptr) return;
  constexpr size_t kZeroBytesAfterText = 4;  // what host/handles/handle_records.h promises
  ASAN_POISON_MEMORY_REGION(record->storage + 1 + record->length, kZeroBytesAfterText);
}

// What a run must hold, as the style data and the text say. Unknown strings may come out nil
// when a build or conversion was made to fail.
struct ExpectedRun {
  int32_t TextOffset = 0, TextHeight = 0, FontID = 0, TextSize = 0, Red = 0, Green = 0, Blue = 0,
          Style = 0, TextLength = 0;
  uint32_t TextColor = 0;
  bool Bold = false, Italic = false, Underline = false, Outline = false, Shadow = false, Condense = false,
       Extend = false, ColorAvailable = false;
  std::optional<std::string> Text;  // nullopt: nil
  bool textMayBeNil = false;        // a build that may have been made to fail
  uint32_t textEncoding = 0;
  bool fontNameKnown = false;       // the Windows records carry the name itself
  std::optional<std::string> FontName;
  bool fontNameMayBeNil = false;
};

// A run's text as the plug-in's builder makes it from a cut of `encoding` text: the same bytes
// under the same tag, or for UTF-16 and UTF-32 (whose units keep their low 16 bits) the UTF-8
// form; nil for no bytes and where the host cannot convert.
inline void ExpectText(ExpectedRun &e, std::string_view cut, uint32_t encoding, const Input &in) {
  e.textMayBeNil = in.fails(zkthost::Failure::StringBuild) || in.fails(zkthost::Failure::Conversion);
  if (cut.empty()) return;
  if (encoding != zkthost::kEncodingUTF16 && encoding != zkthost::kEncodingUTF32) {
    e.Text = std::string(cut);
    e.textEncoding = encoding;
    return;
  }
  std::string units(cut);
  if (encoding == zkthost::kEncodingUTF32) {
    units.clear();
    for (size_t i = 0; i + 4 <= cut.size(); i += 4) {
      uint32_t unit;
      memcpy(&unit, cut.data() + i, 4);
      const uint16_t low = uint16_t(unit);
      units.append(reinterpret_cast<const char *>(&low), 2);
    }
  }
  std::optional<std::string> utf8 = zkthost::convertText(units, zkthost::kEncodingUTF16, zkthost::kEncodingUTF8);
  e.textEncoding = zkthost::kEncodingUTF8;
  // A host string of no bytes may come back as one of no bytes or as nil.
  if (utf8 && utf8->empty()) e.textMayBeNil = true;
  e.Text = utf8;
}

inline std::string Show(const std::optional<std::string> &s) { return s ? "\"" + *s + "\"" : std::string("nil"); }

// Compares a run's instance data with what was expected of it.
inline void CheckRun(zkthost::Host &host, const zkthost::Value &object, const ExpectedRun &e, size_t textLength,
                     const std::string &where) {
  const StyleDataInstance *run = StyleDataOf(static_cast<REALobject>(object.handle()));
  auto same = [&](int64_t got, int64_t want, const char *field) {
    Expect(got == want, where + ": " + field + " is " + std::to_string(got) + ", not " + std::to_string(want));
  };
  same(run->TextOffset, e.TextOffset, "TextOffset");
  same(run->TextHeight, e.TextHeight, "TextHeight");
  same(run->FontID, e.FontID, "FontID");
  same(run->TextSize, e.TextSize, "TextSize");
  same(run->Red, e.Red, "Red");
  same(run->Green, e.Green, "Green");
  same(run->Blue, e.Blue, "Blue");
  same(run->Style, e.Style, "Style");
  same(run->TextColor, e.TextColor, "TextColor");
  same(run->TextLength, e.TextLength, "TextLength");
  same(run->Bold, e.Bold, "Bold");
  same(run->Italic, e.Italic, "Italic");
  same(run->Underline, e.Underline, "Underline");
  same(run->Outline, e.Outline, "Outline");
  same(run->Shadow, e.Shadow, "Shadow");
  same(run->Condense, e.Condense, "Condense");
  same(run->Extend, e.Extend, "Extend");
  same(run->ColorAvailable, e.ColorAvailable, "ColorAvailable");
  Expect(run->TextLength >= 0 && size_t(run->TextLength) <= textLength, where + ": a length outside the text");

  auto text = [&](REALstring s) -> std::optional<std::string> {
    if (s == nullptr) return std::nullopt;
    Expect(host.ledger().isLive(s, zkthost::HandleKind::String), where + ": a string that is not live");
    auto *record = reinterpret_cast<const zkthost::StringRecord *>(s);
    return std::string(reinterpret_cast<const char *>(record->storage + 1), record->length);
  };
  const std::optional<std::string> got = text(run->Text);
  if (!(got == e.Text || (e.textMayBeNil && (!got || got->empty()))))
    Fail(where + ": Text is " + Show(got) + ", not " + Show(e.Text));
  if (got && !got->empty()) {
    const uint32_t tag = uint32_t(reinterpret_cast<const zkthost::StringRecord *>(run->Text)->encoding);
    Expect(tag == e.textEncoding, where + ": Text tagged " + std::to_string(tag));
  }
  const std::optional<std::string> name = text(run->FontName);
  Expect(!name || !name->empty(), where + ": an empty FontName that is not nil");
  if (e.fontNameKnown) {
    if (!(name == e.FontName || (e.fontNameMayBeNil && !name)))
      Fail(where + ": FontName is " + Show(name) + ", not " + Show(e.FontName));
    Expect(run->FontAvailable == (name.has_value()), where + ": FontAvailable does not follow FontName");
  } else {
    Expect(!run->FontAvailable, where + ": FontAvailable set");
  }
}

// The property setters on a run, each checked by what it must leave behind.
inline void RunSetters(zkthost::Host &host, const zkthost::Value &run, uint32_t seed, const std::string &where) {
  using zkthost::Value;
  auto integer = [&](const char *name) { return host.getProperty(run, name).result.asInteger(); };
  auto set = [&](const char *name, const Value &value) {
    zkthost::CallResult r = host.setProperty(run, name, value);
    Expect(r.ok(), where + ": setting " + name + ": " + r.error);
  };
  const uint32_t color = seed * 2654435761u;
  set("TextColor", Value::color(color));
  Expect(integer("Red") == int64_t((color >> 16) & 0xFF) * 257 && integer("Green") == int64_t((color >> 8) & 0xFF) * 257 &&
             integer("Blue") == int64_t(color & 0xFF) * 257,
         where + ": TextColor's components");
  set("Green", Value::integer(int64_t(seed & 0xFFFF)));
  Expect((uint32_t(integer("TextColor")) & 0xFF00) == (seed & 0xFF00), where + ": Green's byte of TextColor");
  const std::string bytes(seed % 7, char('a' + seed % 26));
  set("Text", bytes.empty() ? Value() : host.string(bytes, zkthost::kEncodingUTF8));
  Expect(integer("TextLength") == int64_t(bytes.size()), where + ": TextLength after setting Text");
  set("FontID", Value::integer(int64_t(seed % 30)));
  Expect(host.getProperty(run, "FontAvailable").result.asBoolean(), where + ": FontAvailable after FontID");
  set("FontName", Value());
  Expect(integer("FontID") == 0, where + ": FontID after a nil FontName");
}

// Decodes one input with `method` and checks the result against `expect`, which gives the runs
// that the style data describes, in order, before any run object fails to be made.
inline void Check(const char *method, const uint8_t *data, size_t size,
                  std::vector<ExpectedRun> (*expect)(const Input &in)) {
  using zkthost::Value;
  zkthost::Host &host = TheHost();
  const Input in = Split(data, size);
  const double loadedVersion = rbversion_rbversion;
  {
    Value text = in.nilText ? Value() : host.string(in.text, in.encoding);
    Value styles = in.nilStyles ? Value() : host.string(in.styles, zkthost::kEncodingNone);
    PoisonAfterText(text);
    PoisonAfterText(styles);
    rbversion_rbversion = in.version;
    zkthost::HostControls controls(host);
    if (in.failing) controls.fail(in.failure, in.failAfter, 1);
    zkthost::CallResult r = host.call(method, {text, styles});
    for (zkthost::Failure f : {zkthost::Failure::NewInstance, zkthost::Failure::StringBuild,
                               zkthost::Failure::Conversion, zkthost::Failure::MemoryBlock})
      controls.fail(f, 0, 0);
    if (!r.ok()) Fail(std::string("the call failed: ") + r.error);
    if (!r.exception.isNil()) Fail("the decoder raised " + r.exception.className());

    // The runs there must be: those described, less the one whose object could not be made; no
    // list when none is left or when the list object itself could not be made.
    std::vector<ExpectedRun> runs = in.nilStyles ? std::vector<ExpectedRun>{} : expect(in);
    const int failedObject = in.failingCall(zkthost::Failure::NewInstance);
    bool listFails = false;
    if (failedObject >= 0 && size_t(failedObject) < runs.size())
      runs.erase(runs.begin() + failedObject);
    else if (failedObject >= 0 && size_t(failedObject) == runs.size())
      listFails = true;
    if (runs.empty() || listFails) {
      Expect(r.result.isNil(), "a list where none can be made");
    } else {
      const Value &list = r.result;
      Expect(!list.isNil(), "nil where " + std::to_string(runs.size()) + " runs can be made");
      Expect(list.className() == "StyleDataListZKT", "the result is a " + list.className());
      const int64_t count = host.getProperty(list, "Count").result.asInteger();
      Expect(count == int64_t(runs.size()),
             "a list of " + std::to_string(count) + " runs, not " + std::to_string(runs.size()));
      const size_t textLength = in.nilText ? 0 : in.text.size();
      for (int64_t i = 0; i <= count + 1; ++i) {
        if (i > 66 && i < count) continue;
        Value run = host.callMethod(list, "Style", {Value::integer(i)}).result;
        const bool inside = i >= 1 && i <= count;
        if (run.isNil() == inside) Fail("Style(" + std::to_string(i) + ") of " + std::to_string(count));
        if (!inside) continue;
        const std::string where = "run " + std::to_string(i);
        Expect(run.className() == "StyleDataZKT", where + " is a " + run.className());
        CheckRun(host, run, runs[size_t(i - 1)], textLength, where);
        if (i > 64) continue;
        for (const zkthost::PropertyInfo &p : host.registry().findClass("StyleDataZKT")->properties) {
          zkthost::CallResult property = host.getProperty(run, p.name);
          if (!property.ok()) Fail("property " + p.name + ": " + property.error);
        }
        if (i <= 4) RunSetters(host, run, uint32_t(size + i), where);
      }
    }
  }
  rbversion_rbversion = loadedVersion;
  if (!host.leaks().empty() || !host.faults().empty()) Fail("the ledger is not balanced");
}

}  // namespace zkt_fuzz
