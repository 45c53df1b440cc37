// The fixture of every test that talks to our host: a fresh host per test, the plug-in loaded
// in-process on demand, and, when the test ends, registered records that still hold what they
// held and a ledger that balances.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/services/encodings.h"
#include "host/host.h"
#include "host/test_controls.h"

class HostTest : public ::testing::Test {
 protected:
  // Loads the plug-in linked into the test with the host's current settings.
  void loadPlugin();

  // A host string of these bytes with this tag, and the bytes and tag of a string result.
  zkthost::Value str(std::string_view bytes, uint32_t encoding = zkthost::kEncodingUTF8) { return host.string(bytes, encoding); }

  void TearDown() override {
    host.checkRecords();
    EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << "reference ledger:\n" << host.ledgerReport();
  }

  zkthost::Host host;
  zkthost::HostControls controls{host};
};

// Bytes written as hex, for readable expectations.
std::string hexBytes(std::string_view bytes);
std::string fromHex(std::string_view hex);
