// What both style-decoder fuzz targets share: one host with the plug-in loaded in-process, an
// input split into a text, its encoding, a host failure to inject and the style data, and the
// checks made after every input: the result is nil or a well-formed list whose every run can be
// read, and once it is dropped the host's ledger of references is balanced.
//
// Input layout: byte 0 chooses the text's encoding (low 3 bits) and a failure of the host
// (high 5 bits); bytes 1 and 2 are the text's length, little-endian; then the text; the rest is
// the style data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "host/host.h"
#include "host/records.h"
#include "plugin/plugin_entry.h"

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

struct Input {
  bool nilText = false;
  uint32_t encoding = 0;
  std::string_view text, styles;
  zkthost::Failure failure = zkthost::Failure::NewInstance;
  int failAfter = -1;  // calls that succeed before one fails; -1 for none
};

inline Input Split(const uint8_t *data, size_t size) {
  static const uint32_t kEncodings[] = {0x00000000, 0x08000100, 0x00000100, 0x0C000100,
                                        0x0000FFFF, 0x00000600, 0x08000100, 0x00000000};
  Input in;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  if (bytes.size() < 3) {
    in.styles = bytes;
    return in;
  }
  const uint8_t control = data[0];
  in.encoding = kEncodings[control & 7];
  in.nilText = (control & 7) == 7;
  const unsigned plan = control >> 3;
  if (plan >= 16 && plan < 24) {
    in.failure = zkthost::Failure::NewInstance;
    in.failAfter = int(plan - 16);
  } else if (plan >= 24) {
    in.failure = zkthost::Failure::StringBuild;
    in.failAfter = int(plan - 24);
  }
  size_t length = size_t(data[1]) | size_t(data[2]) << 8;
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
  constexpr size_t kZeroBytesAfterText = 4;  // what host/records.h promises
  ASAN_POISON_MEMORY_REGION(record->storage + 1 + record->length, kZeroBytesAfterText);
}

// Decodes one input with `method` and checks the result; `maxRuns` bounds the run count.
inline void Check(const char *method, const uint8_t *data, size_t size, size_t (*maxRuns)(std::string_view styles)) {
  using zkthost::Value;
  zkthost::Host &host = TheHost();
  const Input in = Split(data, size);
  {
    Value text = in.nilText ? Value() : host.string(in.text, in.encoding);
    Value styles = host.string(in.styles, 0x0000FFFF);
    PoisonAfterText(text);
    PoisonAfterText(styles);
    if (in.failAfter >= 0) host.fail(in.failure, in.failAfter, 1);
    zkthost::CallResult r = host.call(method, {text, styles});
    host.fail(zkthost::Failure::NewInstance, 0, 0);
    host.fail(zkthost::Failure::StringBuild, 0, 0);
    if (!r.ok()) Fail(std::string("the call failed: ") + r.error);
    if (!r.exception.isNil()) Fail("the decoder raised " + r.exception.className());
    if (!r.result.isNil()) {
      const Value &list = r.result;
      if (list.className() != "StyleDataListZKT") Fail("the result is a " + list.className());
      const int64_t count = host.getProperty(list, "Count").result.asInteger();
      if (count < 1 || size_t(count) > maxRuns(in.styles)) Fail("a list of " + std::to_string(count) + " runs");
      for (int64_t i = 0; i <= count + 1; ++i) {
        Value run = host.callMethod(list, "Style", {Value::integer(i)}).result;
        const bool inside = i >= 1 && i <= count;
        if (run.isNil() == inside) Fail("Style(" + std::to_string(i) + ") of " + std::to_string(count));
        if (!inside || i > 64) continue;
        if (run.className() != "StyleDataZKT") Fail("a run that is a " + run.className());
        for (const zkthost::PropertyInfo &p : host.registry().findClass("StyleDataZKT")->properties) {
          zkthost::CallResult property = host.getProperty(run, p.name);
          if (!property.ok()) Fail("property " + p.name + ": " + property.error);
        }
      }
    }
  }
  if (!host.leaks().empty() || !host.faults().empty()) Fail("the ledger is not balanced");
}

}  // namespace zkt_fuzz
