// An argument the host has no memory to make is "out of memory" with exit status 1, never a nil
// passed on to the plug-in in its place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "host/address_sanitizer.h"
#include "tests/support/command.h"
#include "tests/support/temp_folder.h"
#include "tests/support/emulation.h"

// A file of 250 MiB that takes no disk space: a process allowed 256 MiB has no room for it as a
// string or memory block beside what it has mapped already (a string argument is read straight
// into the string, so the file's size is needed once, not twice).
TEST(OutOfMemory, AnArgumentTheHostCannotCopyIsOutOfMemory) {
#ifdef ZKT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit this test sets";
#endif
  ZKT_SKIP_UNDER_EMULATION("room for its own guest address space within the memory limit this test sets");
  TempFolder folder;
  const std::string file = folder.file("big");
  ASSERT_EQ(truncate(file.c_str(), off_t(250) << 20), 0);
  for (const char *method : {"GetHash32ZKT", "GetEncodingOfStringZKT", "CloneStringZKT", "BitwiseXORStringBytesZKT",
                             "MemoryBlockToStringZKT", "CloneMemoryBlockZKT"}) {
    const std::string extra = std::string(method) == "BitwiseXORStringBytesZKT" ? " 1" : "";
    CommandOutcome r = runCommand("ulimit -v 262144 && " + std::string(ZKT_HOST_COMMAND) + " call " + method + " @" +
                                  file + extra);
    EXPECT_EQ(r.status, 1) << method << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "zkthost: out of memory\n") << method;
    EXPECT_EQ(r.out, "") << method;
  }
}
