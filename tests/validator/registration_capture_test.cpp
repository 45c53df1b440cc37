// Where the validator looks for the module: at the one the host loaded, so that a second host in
// the process, which loads a private copy, judges the copy's records against the copy.
#include "validator/registration_capture.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "validator/record_rules.h"

using namespace zkthost;

TEST(RegistrationCapture, EachHostsModuleIsTheOneItLoaded) {
  const void *firstRecord = nullptr;
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    Host host;
    std::vector<CapturedRecord> records;
    ModuleImage image;
    std::string error;
    ASSERT_EQ(LoadAndCapture(host, ZKT_FIXTURE("hostile_methods"), &records, &image, &error), Loaded::Yes) << error;
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(RecordFaults(records, image, host.registry()), std::vector<std::string>{});
    const void *method = records[1].record;
    EXPECT_TRUE(image.contains(method));
    EXPECT_NE(image.offsetOf(method), "outside");
    if (load == 0) {
      firstRecord = method;
    } else {
      // The second load is a module of its own: the first one's records lie outside it.
      EXPECT_NE(method, firstRecord);
      EXPECT_FALSE(image.contains(firstRecord));
      EXPECT_EQ(image.offsetOf(firstRecord), "outside");
    }
    EXPECT_EQ(host.ledgerReport(), "");
  }
}

TEST(RegistrationCapture, AModuleWithoutItsEntryPointIsToldFromOneThatDoesNotLoad) {
  struct Case {
    std::string path;
    Loaded expected;
  };
  const Case cases[] = {{ZKT_FIXTURE("missing_entry_point"), Loaded::NoEntryPoint},
                        {ZKT_FIXTURE_FOLDER "/no-such-module.so", Loaded::NotLoadable}};
  for (const Case &c : cases) {
    Host host;
    std::vector<CapturedRecord> records;
    ModuleImage image;
    std::string error;
    EXPECT_EQ(LoadAndCapture(host, c.path, &records, &image, &error), c.expected) << c.path << ": " << error;
    EXPECT_FALSE(error.empty()) << c.path;
  }
}
