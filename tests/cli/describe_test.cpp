// zkthost describe: what the plug-in registered, as the host keeps it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "tests/cli/cli_test_support.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

// Runs describe and judges only what it prints. The text form is checked by position, so that a
// method registered earlier must also be printed earlier, and the JSON form is checked against
// literal fragments, some from the plug-in itself and some from a fixture plug-in. The tests share
// no state, since each one runs the command afresh.
TEST(Zkthost, DescribeListsTheGlobalMethodsInTableOrder) {
  CommandOutcome r = zkthost("describe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("plug-in version: 9\n"), 0u) << r.out;
  size_t first = r.out.find("method GetVariantArrayUboundZKT(v as variant) as integer");
  size_t last = r.out.find("method BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()");
  // Both names must be found before their offsets are compared: npos is the largest size_t, so a
  // missing last method would still satisfy first < last.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  CommandOutcome json = zkthost("describe --json");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("{\"version\": 9, "), 0u) << json.out;
}

// Each fragment is matched as one unbroken substring, so key order, spacing and the set of words
// listed all count. A change to the JSON layout breaks these cases even when the values stay the
// same.
TEST(Zkthost, DescribeShowsTheWordsTheHostKeepsAsRegistered) {
  struct Case {
    // A null module runs describe without --plugin.
    const char *module;
    const char *fragment;
  };
  // In the class records that show their words, word 4 equals the size: 16 for FirstZKT and 96 for
  // StyleDataZKT. Class records go from word 23 to word 25, while the folderitem extensions list
  // word 24 too. Fragments that stop early, such as the one for SelfLockingZKT, leave the rest of
  // the record unchecked.
  const Case cases[] = {
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"name\": \"FirstZKT\", \"size\": 16, \"constructor\": false, \"destructor\": false, \"words\": {\"1\": 9, "
       "\"3\": 3, \"4\": 16, \"9\": 1, \"11\": 0, \"12\": 12, \"13\": 13, \"14\": 14, \"15\": 15, \"16\": 16, \"17\": 17, "
       "\"18\": 18, \"19\": 19, \"20\": 20, \"21\": 21, \"22\": 22, \"23\": 23, \"25\": 0}, "
       "\"properties\": [{\"name\": \"Value\", \"type\": \"Integer\", \"access\": \"field, field\", "
       "\"words\": {\"1\": 1, \"4\": 6, \"7\": 0, \"8\": 8, \"9\": 9, \"10\": 10}}]"},
      {ZKT_FIXTURE("misbehaving_plugin"), "{\"name\": \"SelfLockingZKT\", \"size\": 16, \"constructor\": false, \"destructor\": true, "},
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"declaration\": \"MutableZKT(a as integer) as integer\", \"words\": {\"2\": 2, \"4\": 5}}"},
      {ZKT_FIXTURE("misbehaving_plugin"),
       "{\"class\": \"folderitem\", \"hostClass\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 3, \"4\": 0, \"5\": 0, "
       "\"6\": 0, \"7\": 0, \"8\": 0, \"9\": 0, \"11\": 1, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, "
       "\"21\": 4, \"22\": 0, \"23\": 23, \"24\": 0, \"25\": 0}, "
       "\"methods\": [{\"declaration\": \"ExtensionZKT as integer\", \"words\": {\"2\": 0, \"4\": 7}}]}"},
      // The plug-in's own records: word 4 is 0 for BacktraceZKT, 4 for the others.
      {nullptr, "{\"declaration\": \"BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()\", "
                "\"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"declaration\": \"GetHash32ZKT(s as string) as UInt32\", \"words\": {\"2\": 0, \"4\": 4}}"},
      {nullptr, "{\"declaration\": \"Style(index as integer) as StyleDataZKT\", \"words\": {\"2\": 0, \"4\": 0}}"},
      {nullptr, "{\"name\": \"Count\", \"type\": \"Integer\", \"access\": \"field, field\", "
                "\"words\": {\"1\": 0, \"4\": 6, \"7\": 0, \"8\": 0, \"9\": 0, \"10\": 0}}"},
      // The extension's class word as registered, beside the host's class it names.
      {nullptr, "{\"class\": \"folderitem\", \"hostClass\": \"FolderItem\", \"words\": {\"1\": 9, \"3\": 0, \"4\": 0, "
                "\"5\": 0, \"6\": 0, \"7\": 0, \"8\": 0, \"9\": 0, \"11\": 13, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, \"17\": 0, \"18\": 0, "
                "\"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0, \"24\": 0, \"25\": 0}"},
      {nullptr, "{\"name\": \"StyleDataZKT\", \"size\": 96, \"constructor\": false, \"destructor\": true, \"words\": "
                "{\"1\": 9, \"3\": 0, \"4\": 96, \"9\": 21, \"11\": 0, \"12\": 0, \"13\": 0, \"14\": 0, \"15\": 0, \"16\": 0, "
                "\"17\": 0, \"18\": 0, \"19\": 0, \"20\": 0, \"21\": 4, \"22\": 0, \"23\": 0, \"25\": 0}"},
      // Property types as written in the records.
      {nullptr, "{\"name\": \"FontAvailable\", \"type\": \"Boolean\", "},
  };
  for (const Case &c : cases) {
    // The --plugin option has to stand before the command word, so the prefix is joined in front
    // of describe.
    CommandOutcome r = zkthost((c.module ? plugin(c.module) : std::string()) + "describe --json");
    // A failed run ends the whole test here, so later cases go unreported, whereas a missing
    // fragment below lets the loop go on.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.fragment), std::string::npos) << c.fragment << "\n" << r.out;
  }
}
