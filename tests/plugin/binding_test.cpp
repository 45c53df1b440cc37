// Binding of host entry points: the caches, the retry after a null answer, and the two
// wrappers with fallbacks of their own (string data and array get).
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/host_services.h"
#include "tests/support/host_fixture.h"

using zkthost::ArrayElement;
using zkthost::Value;

namespace {
REALstring S(const Value &v) { return static_cast<REALstring>(v.handle()); }
REALobject O(const Value &v) { return static_cast<REALobject>(v.handle()); }
REALarray A(const Value &v) { return static_cast<REALarray>(v.handle()); }
}  // namespace

class Binding : public HostTest {};

TEST_F(Binding, EntryPointIsLookedUpOnceAndCalledDirectlyAfterwards) {
  loadPlugin();
  Value s = str("abc", 0x600);
  controls.resetCounts();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(REALGetStringEncoding(S(s)), 0x600u);
  EXPECT_EQ(controls.lookups("REALGetStringEncoding"), 1);
  EXPECT_EQ(controls.calls("REALGetStringEncoding"), 5);
}

TEST_F(Binding, NullAnswerGivesTheDefaultAndIsAskedAgainUntilAnAddressComes) {
  controls.answerNullFirst("REALGetStringEncoding", 2);
  loadPlugin();
  Value s = str("abc", 0x600);
  EXPECT_EQ(REALGetStringEncoding(S(s)), 0u);
  EXPECT_EQ(REALGetStringEncoding(S(s)), 0u);
  EXPECT_EQ(controls.calls("REALGetStringEncoding"), 0);
  EXPECT_EQ(REALGetStringEncoding(S(s)), 0x600u);
  EXPECT_EQ(REALGetStringEncoding(S(s)), 0x600u);
  EXPECT_EQ(controls.lookups("REALGetStringEncoding"), 3);
  EXPECT_EQ(controls.calls("REALGetStringEncoding"), 2);
}

TEST_F(Binding, BooleanResultsAreTheLowByte) {
  loadPlugin();
  Value e = host.newObject("NilObjectException");
  EXPECT_TRUE(REALObjectIsA(O(e), REALGetClassRef("RuntimeException")));
  EXPECT_TRUE(REALObjectIsA(O(e), REALGetClassRef("NilObjectException")));
  EXPECT_FALSE(REALObjectIsA(O(e), REALGetClassRef("OutOfMemoryException")));
  EXPECT_EQ(REALGetClassRef("NoSuchClass"), nullptr);
}

// --- The string-data fallback, for older hosts: without "PluginGetStringData", and so also
// without "PluginDisposeStringData", which came with it.

class StringDataFallback : public HostTest {
 protected:
  void SetUp() override {
    controls.withhold("PluginGetStringData");
    controls.withhold("PluginDisposeStringData");
  }
};

TEST_F(StringDataFallback, BytesAsStoredAreCopiedWithFourZeroBytesAfterThem) {
  loadPlugin();
  Value s = str("abc", 0x08000100);
  REALstringData record{};
  ASSERT_TRUE(REALGetStringData(S(s), 0x0000FFFF, &record));
  EXPECT_EQ(record.length, 3u);
  EXPECT_EQ(record.encoding, 0x0000FFFFu);
  // Seven bytes: the text and four zeros. Reading them all stays inside the buffer.
  EXPECT_EQ(std::string(static_cast<const char *>(record.data), 7), std::string("abc\0\0\0\0", 7));
  EXPECT_NE(record.data, static_cast<const void *>(S(s)));
  REALDisposeStringData(&record);  // the plug-in's own copy, freed by the plug-in
}

TEST_F(StringDataFallback, OwnEncodingCopiesOtherEncodingsConvertAndReleaseTheConversion) {
  loadPlugin();
  Value s = str("\xC3\xA9t\xC3\xA9", 0x08000100);  // "été"
  struct Case {
    uint32_t encoding;
    std::string bytes;
    int conversions;
  };
  const Case cases[] = {
      {0x08000100, "\xC3\xA9t\xC3\xA9", 0},
      {0x00000000, "\x8Et\x8E", 1},
      {0x00000100, std::string("\xE9\0t\0\xE9\0", 6), 1},
  };
  for (const Case &c : cases) {
    controls.resetCounts();
    REALstringData record{};
    ASSERT_TRUE(REALGetStringData(S(s), c.encoding, &record)) << std::hex << c.encoding;
    EXPECT_EQ(std::string(static_cast<const char *>(record.data), record.length), c.bytes);
    EXPECT_EQ(record.encoding, c.encoding);
    EXPECT_EQ(controls.calls("REALConvertString"), c.conversions);
    EXPECT_EQ(controls.calls("REALUnlockString"), c.conversions) << "the converted string is given up";
    REALDisposeStringData(&record);
  }
}

TEST_F(StringDataFallback, WithoutTheEncodingServiceMacRomanRequestsCopyTheBytes) {
  controls.withhold("REALGetStringEncoding");
  loadPlugin();
  Value s = str("\xC3\xA9", 0x08000100);
  REALstringData record{};
  ASSERT_TRUE(REALGetStringData(S(s), 0x00000000, &record));
  EXPECT_EQ(std::string(static_cast<const char *>(record.data), record.length), "\xC3\xA9");
  EXPECT_EQ(controls.calls("REALConvertString"), 0);
  REALDisposeStringData(&record);
}

TEST_F(StringDataFallback, MissingPiecesNilStringsAndFailedConversionsGiveFalse) {
  struct Case {
    const char *withheld;
    bool nilString;
    bool failConversion;
  };
  const Case cases[] = {
      {"StringGetCString", false, false},
      {"REALLoadGlobalMethod", false, false},
      {"REALConvertString", false, false},
      {nullptr, true, false},
      {nullptr, false, true},
  };
  for (const Case &c : cases) {
    // Each case wants a plug-in with empty caches: run it in a child process.
    auto run = [&] {
          controls.withhold(c.withheld ? c.withheld : "none");
          if (c.failConversion) controls.fail(zkthost::Failure::Conversion);
          loadPlugin();
          Value s = str("abc", 0x08000100);
          REALstringData record{reinterpret_cast<const void *>(0x10), 1, 2, REALstringDataFiller::none};
          bool ok = REALGetStringData(c.nilString ? nullptr : S(s), 0x00000000, &record);
          bool untouched = record.data == reinterpret_cast<const void *>(0x10) && record.length == 1;
          s = Value();
          exit(!ok && untouched && host.leaks().empty() && host.faults().empty() ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "")
        << (c.withheld ? c.withheld : c.nilString ? "nil string" : "failed conversion");
  }
}

// --- Disposal of string data by who filled the record, on hosts that offer only one of the two
// string-data services. Every method here reads its string argument through a byte or text view.

class StringDataDisposal : public HostTest {
 protected:
  struct Expectation {
    const char *method;
    Value argument;
    std::string bytes;  // of a string or memory-block result; empty for the integer results
    int64_t integer;
  };
  std::vector<Expectation> cases() {
    std::vector<Expectation> out;
    out.push_back({"CloneStringZKT", str("abc"), "abc", 0});
    out.push_back({"GetHash32ZKT", str("abc"), "", 4915});
    out.push_back({"OSTypeFromStringZKT", str("TEXT"), "", 0x54455854});
    out.push_back({"StringToMemoryBlockZKT", str("xyz"), "xyz", 0});
    return out;
  }
  // Gives back, as the host itself would, what the string-data records it filled still hold, and
  // tells how many there were. A record's text is its string's, so each live string's text is
  // where to look.
  int HandBackHeldStringData() {
    int records = 0;
    for (const zkthost::LiveHandle &live : host.leaks()) {
      if (live.kind != zkthost::HandleKind::String) continue;
      auto *s = static_cast<zkthost::StringRecord *>(live.handle);
      const void *text = s->storage + 1;
      while (host.ledger().returnStringData(text)) ++records;
    }
    return records;
  }
  // Calls the case's method and checks its result, whichever way the string was read.
  void callAndExpect(const Expectation &c) {
    zkthost::CallResult r = host.call(c.method, {c.argument});
    ASSERT_TRUE(r.ok()) << r.error;
    if (c.bytes.empty())
      EXPECT_EQ(r.result.asInteger(), c.integer) << c.method;
    else
      EXPECT_EQ(resultBytes(r.result), c.bytes) << c.method;
  }
  static std::string resultBytes(const Value &v) {
    if (v.type() != Value::Type::MemoryBlock) return v.bytes();
    auto *record = static_cast<zkthost::MemoryBlockRecord *>(v.handle());
    return std::string(reinterpret_cast<const char *>(record->data), size_t(record->size));
  }
};

TEST_F(StringDataDisposal, WithoutTheHostsDisposalItsRecordsAreLeftToIt) {
  controls.withhold("PluginDisposeStringData");
  loadPlugin();
  for (Expectation &c : cases()) {
    ASSERT_NO_FATAL_FAILURE(callAndExpect(c));
    // The records the host filled are still the host's: none was freed by the plug-in (which
    // the address sanitizer would stop), and each still holds its string.
    EXPECT_GT(HandBackHeldStringData(), 0) << c.method;
  }
  EXPECT_GT(controls.calls("PluginGetStringData"), 0);
}

TEST_F(StringDataDisposal, WithoutTheHostsStringDataThePluginFreesItsOwnCopies) {
  controls.withhold("PluginGetStringData");
  loadPlugin();
  for (Expectation &c : cases()) {
    ASSERT_NO_FATAL_FAILURE(callAndExpect(c));
  }
  // The host's disposal service is never handed the fallback's buffers (it would report a
  // record it did not fill); the leak checker of the sanitizer build sees that they are freed.
  EXPECT_GT(controls.calls("StringGetCString"), 0);
  EXPECT_EQ(controls.lookups("PluginDisposeStringData"), 0);
  EXPECT_EQ(controls.calls("PluginDisposeStringData"), 0);
  EXPECT_EQ(HandBackHeldStringData(), 0);
}

TEST_F(StringDataDisposal, RecordsTheHostFilledGoBackToItsService) {
  loadPlugin();
  for (Expectation &c : cases()) {
    controls.resetCounts();
    zkthost::CallResult r = host.call(c.method, {c.argument});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_GT(controls.calls("PluginGetStringData"), 0) << c.method;
    EXPECT_EQ(controls.calls("PluginDisposeStringData"), controls.calls("PluginGetStringData")) << c.method;
    EXPECT_EQ(HandBackHeldStringData(), 0) << c.method;
  }
}

// --- Arrays.

TEST_F(Binding, ArrayGetFallsBackToThePluginsOwnProviderForGood) {
  controls.withhold("RuntimeArrayDirectGetGetProc");
  loadPlugin();
  Value element = host.newObject("Object");
  Value array = host.newArray(ArrayElement::Object, {element, Value()});
  REALobject out = nullptr;
  REALGetArrayValue(A(array), 0, &out);
  EXPECT_EQ(out, O(element));
  EXPECT_EQ(static_cast<zkthost::ObjectRecord *>(element.handle())->refs, 3u) << "one more reference";
  REALUnlockObject(out);
  REALobject second = O(element);
  REALGetArrayValue(A(array), 1, &second);
  EXPECT_EQ(second, nullptr);
  REALGetArrayValue(A(array), 0, nullptr);  // no out: nothing is read
  EXPECT_EQ(controls.lookups("RuntimeArrayDirectGetGetProc"), 1) << "the host is not asked again";
  EXPECT_EQ(controls.calls("REALLockObject"), 1);
}

TEST_F(Binding, ArrayGetUsesTheHostsProviderAndANullOutSkipsTheGetFunction) {
  loadPlugin();
  Value element = host.newObject("Object");
  Value array = host.newArray(ArrayElement::Object, {element});
  REALGetArrayValue(A(array), 0, nullptr);
  EXPECT_EQ(controls.calls("RuntimeArrayDirectGetGetProc"), 1);
  EXPECT_EQ(static_cast<zkthost::ObjectRecord *>(element.handle())->refs, 2u);
  REALobject out = nullptr;
  REALGetArrayValue(A(array), 0, &out);
  EXPECT_EQ(out, O(element));
  REALUnlockObject(out);
  EXPECT_EQ(controls.calls("RuntimeArrayDirectGetGetProc"), 2) << "the provider is asked on every call";
}

TEST_F(Binding, UpperBoundDefaultsToZeroWithoutTheService) {
  controls.withhold("RuntimeUBound");
  loadPlugin();
  Value empty = host.newArray(ArrayElement::Integer, {});
  EXPECT_EQ(REALGetArrayUBound(A(empty)), 0);
}

TEST_F(Binding, InsertPlacesStringsAndTheArrayTakesItsOwnReference) {
  loadPlugin();
  REALarray array = REALCreateArray(kREALArrayTypeString, -1);
  ASSERT_NE(array, nullptr);
  Value b = str("b"), a = str("a");
  REALInsertArrayValue(array, 0, S(b));
  REALInsertArrayValue(array, 0, S(a));
  EXPECT_EQ(REALGetArrayUBound(array), 1);
  Value owned = Value::adopt(host.ledger(), zkthost::HandleKind::Array, array);
  auto *record = static_cast<zkthost::ArrayRecord *>(owned.handle());
  EXPECT_EQ(static_cast<REALstring *>(record->elements)[0], S(a));
  EXPECT_EQ(static_cast<REALstring *>(record->elements)[1], S(b));
}
