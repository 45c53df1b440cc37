// String-data loans: each record the host fills holds a reference to the string whose text it
// points at, until the plug-in disposes of that record.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "host/services/encodings.h"
#include "host/plugin_memory.h"
#include "host/registration/definitions.h"
#include "tests/host/strictness_support.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

class StringDataLoans : public HostTest {
 protected:
  int lend(void *s, uint32_t encoding, StringDataRecord *record) { return getData(s, encoding, record) & 0xFF; }
  static uintptr_t refs(const void *s) { return static_cast<const uintptr_t *>(s)[0]; }
  static std::string text(const StringDataRecord &r) { return {static_cast<const char *>(r.data), r.length}; }

  int (*getData)(void *, uint32_t, StringDataRecord *) =
      service<int (*)(void *, uint32_t, StringDataRecord *)>("PluginGetStringData");
  void (*dispose)(StringDataRecord *) = service<void (*)(StringDataRecord *)>("PluginDisposeStringData");
  void *(*build)(const void *, int32_t) = service<void *(*)(const void *, int32_t)>("REALBuildString");
  void (*unlock)(void *) = service<void (*)(void *)>("REALUnlockString");
  const char *(*cString)(void *) = service<const char *(*)(void *)>("StringGetCString");
};

// Thousands of loans outstanding at once, of many strings and many of one, given back in an order
// of their own while the strings' other references go in another: every record finds its own
// string, each string goes with its last reference, and nothing is left or faulted.
TEST_F(StringDataLoans, ManyOutstandingAreEachGivenBackToTheirOwnString) {
  constexpr int kStrings = 3000, kOfOne = 1000;
  struct Loan {
    StringDataRecord record;
    std::string expected;
  };
  std::vector<Loan> loans;
  std::vector<Value> strings;
  Value one = host.utf8("one string lent many times");
  for (int i = 0; i < kOfOne; ++i) {
    loans.push_back({{}, one.bytes()});
    ASSERT_EQ(lend(one.handle(), kEncodingNone, &loans.back().record), 1);
  }
  EXPECT_EQ(refs(one.handle()), uintptr_t(1 + kOfOne));
  for (int i = 0; i < kStrings; ++i) {
    strings.push_back(host.utf8("string " + std::to_string(i) + " \xC3\xA9"));
    // None, one or two loans each; every third in another encoding, which lends a conversion.
    for (int k = 0; k < i % 3; ++k) {
      const bool convert = i % 9 == 2;
      loans.push_back({{}, convert ? "string " + std::to_string(i) + " \xE9" : strings.back().bytes()});
      ASSERT_EQ(lend(strings.back().handle(), convert ? kEncodingISOLatin1 : kEncodingNone, &loans.back().record), 1);
    }
  }
  std::minstd_rand order(20);
  std::shuffle(strings.begin(), strings.end(), order);
  while (strings.size() > kStrings / 2) strings.pop_back();
  one = Value();
  std::shuffle(loans.begin(), loans.end(), order);
  for (Loan &loan : loans) {
    ASSERT_EQ(text(loan.record), loan.expected);
    dispose(&loan.record);
    EXPECT_EQ(loan.record.data, nullptr);
  }
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  EXPECT_EQ(host.leaks().size(), size_t(kStrings / 2)) << "only the strings still held by the test are left";
  strings.clear();
}

// Only a record the host filled, and only once, gives back a reference; anything else is a fault
// and releases nothing.
TEST_F(StringDataLoans, ARecordTheHostDidNotFillOrOneDisposedOfTwiceIsAFault) {
  constexpr const char *kFault = "PluginDisposeStringData: a record the host did not fill, or one disposed of twice";
  Value lent = host.utf8("lent"), read = host.utf8("read"), never = host.utf8("never lent");
  StringDataRecord filled{};
  ASSERT_EQ(lend(lent.handle(), kEncodingNone, &filled), 1);
  cString(read.handle());  // lent for reading, through no record
  const char local = 0;
  struct Case {
    const char *what;
    const void *data;
  };
  const Case cases[] = {
      {"an empty record", nullptr},
      {"the text of a string never lent", static_cast<StringRecord *>(never.handle())->storage + 1},
      {"the text of a string lent for reading only", static_cast<StringRecord *>(read.handle())->storage + 1},
      {"within the text of a lent string", static_cast<const char *>(filled.data) + 1},
      {"an address the host never handed out", &local},
  };
  for (const Case &c : cases) {
    StringDataRecord forged{c.data, 4, kEncodingNone};
    dispose(&forged);
    EXPECT_TRUE(faultsAre(host, {kFault})) << c.what;
    EXPECT_EQ(forged.data, c.data) << c.what << ": a refused record is left as it was";
    host.clearFaults();
  }
  for (const Value *s : {&lent, &read, &never}) EXPECT_EQ(refs(s->handle()), s == &lent ? 2u : 1u);

  // A copy of a filled record, disposed of after the record itself, and the record a second time.
  StringDataRecord copy = filled;
  dispose(&filled);
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  EXPECT_EQ(refs(lent.handle()), 1u);
  dispose(&copy);
  dispose(&filled);
  EXPECT_TRUE(faultsAre(host, {kFault, kFault}));
  EXPECT_EQ(refs(lent.handle()), 1u) << "the caller's reference is untouched";
  host.clearFaults();
}

// A reference the plug-in did not own, given up while a record lends the string, destroys the
// string under the record: a fault then, and the record's loan ends with it, so that disposing
// of the record later is a fault too and reads nothing of the string that is gone.
TEST_F(StringDataLoans, AStringGivenUpWhileLentIsAFaultAndItsLoansEndWithIt) {
  void *s = build("abc", 3);
  StringDataRecord first{}, second{};
  ASSERT_EQ(lend(s, kEncodingNone, &first), 1);
  ASSERT_EQ(lend(s, kEncodingNone, &second), 1);
  unlock(s);
  unlock(s);
  unlock(s);
  EXPECT_TRUE(faultsAre(host, {"a string was destroyed while 2 string-data records still held it"}));
  EXPECT_FALSE(host.kindOf(s));
  dispose(&first);
  dispose(&second);
  EXPECT_TRUE(faultsAre(host, {"a string was destroyed while 2 string-data records still held it",
                               "a record the host did not fill, or one disposed of twice",
                               "a record the host did not fill, or one disposed of twice"}));
  host.clearFaults();
}
