/*
 * Loads the linked-in plug-in into the fixture's host through its entry function, and turns bytes
 * into spaced upper-case hex and back.
 */
#include "tests/support/host_fixture.h"

#include "host/words/hex.h"
#include "plugin/plugin_entry.h"

void HostTest::loadPlugin() { host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain)); }

std::string hexBytes(std::string_view bytes) {
  std::string digits = zkthost::toHex(bytes), out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!out.empty()) out.push_back(' ');
    for (char c : digits.substr(i, 2)) out.push_back(c >= 'a' ? char(c - 'a' + 'A') : c);
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int v = zkthost::hexDigitValue(c);
    // Characters that are not hex digits are skipped, so "48 65" gives "He"; an unpaired last
    // digit is dropped.
    if (v < 0) continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      out.push_back(char(value));
      nibbles = value = 0;
    }
  }
  return out;
}
