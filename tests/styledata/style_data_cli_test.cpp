// zkthost shows a decoded list with its runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"

TEST(ZkthostStyleData, CallShowsTheListWithItsRuns) {
  // "Hello World" in two runs: bold Geneva 12 over five bytes, italic Monaco 9 over six.
  const CommandOutcome run = runCommand(std::string(ZKT_HOST_COMMAND) +
      " call --json DecompileMacStyleDataZKT hex:48656c6c6f20576f726c64 "
      "hex:0200"
      "000000000f000c00030000010c00000000000000"
      "050000000b000900040000060900000000000000");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string &out = run.out;
  EXPECT_EQ(out.find("{\"class\": \"StyleDataListZKT\", \"properties\": {\"Count\": 2}, \"items\": ["), 0u) << out;
  const char *fragments[] = {
      "\"Bold\": true", "\"FontName\": {\"encoding\": 0, \"hex\": \"47656e657661\", \"text\": \"Geneva\"}",
      "\"text\": \"Hello\"}, \"Style\": 1, \"TextLength\": 5", "\"TextOffset\": 5",
      "\"text\": \" World\"}, \"Style\": 6, \"TextLength\": 6",
  };
  for (const char *f : fragments) EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
}
