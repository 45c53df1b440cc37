// DelayZKT in a process without QuickTime, as on a Mac that lacks the optional framework: the
// QuickTime step is skipped even on the main thread and everything else goes on.
#include <gtest/gtest.h>

#include "platform/quicktime.h"
#include "tests/methods/delay_test_support.h"
#include "tests/support/host_fixture.h"

using zkt::test::FakeClock;
using zkt::test::StepTrace;
using zkthost::Value;

class DelayWithoutQuickTime : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
};

TEST_F(DelayWithoutQuickTime, QuickTimeStepIsSkipped) {
  ASSERT_EQ(&MoviesTask, nullptr) << "this program must not provide MoviesTask";
  FakeClock clock(0, 1'000'000);
  StepTrace trace(host);
  for (int32_t mode : {0, 8}) {
    zkthost::CallResult r = host.call("DelayZKT", {Value::number(0.015), Value::integer(mode)});
    ASSERT_TRUE(r.ok()) << r.error;
  }
  EXPECT_EQ(trace.passes(), "PHTD PHT PHT PHT PHTD PHT PHT PHT");
}
