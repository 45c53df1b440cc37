// The reference ledger's view of addresses: only live records count as handles, an array takes
// only elements of its type, and under the address sanitizer a released record or a write past a
// small block is caught where it happens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "host/host.h"

using namespace zkthost;

TEST(HostLedger, OnlyLiveRecordsCountAsHandles) {
  Host host;
  Value s = host.utf8("x");
  void *record = s.handle();
  EXPECT_EQ(host.kindOf(record), HandleKind::String);
  int local = 0;
  EXPECT_FALSE(host.kindOf(&local)) << "an address the host never gave out";
  EXPECT_FALSE(host.kindOf(static_cast<char *>(record) + 8)) << "inside a record, not its start";
  s = Value();
  EXPECT_FALSE(host.kindOf(record)) << "released";
  Value big = host.newArray(ArrayElement::Integer, std::vector<Value>(100000, Value::integer(1)));
  EXPECT_EQ(host.kindOf(big.handle()), HandleKind::Array);
  EXPECT_EQ(host.leaks().size(), 1u);
  big = Value();
  EXPECT_TRUE(host.leaks().empty());
}

// A new array holds only values of its element type: one that is not, or a whole number beyond
// its range, is never stored cut to fit. The array is nil, with a fault naming the element, and
// what was stored before it is given back.
TEST(HostLedger, ANewArrayRefusesAnElementNotOfItsType) {
  Host host;
  {
    Value text = host.utf8("x");
    Value object = host.newObject("Object");
    struct Case {
      ArrayElement type;
      std::vector<Value> elements;
      const char *fault;  // empty when the array is made
    };
    const Case cases[] = {
        {ArrayElement::Integer, {Value::integer(1), Value::integer(int64_t(1) << 32)},
         "element 1 of a new array is not an Integer (32-bit)"},
        {ArrayElement::Integer, {Value::integer(INT32_MIN), Value::integer(INT32_MAX)}, ""},
        {ArrayElement::Integer, {Value::number(1.5)}, "element 0 of a new array is not an Integer (32-bit)"},
        {ArrayElement::Double, {Value::integer(2), Value::number(0.5)}, ""},
        {ArrayElement::Double, {text}, "element 0 of a new array is not a Double"},
        {ArrayElement::Boolean, {Value::integer(1)}, "element 0 of a new array is not a Boolean"},
        {ArrayElement::String, {text, Value(), object}, "element 2 of a new array is not a String"},
        {ArrayElement::Object, {object, text}, "element 1 of a new array is not an Object"},
        {ArrayElement::Object, {object, Value(), host.memoryBlock("ab")}, ""},
    };
    for (const Case &c : cases) {
      Value array = host.newArray(c.type, c.elements);
      const bool refused = *c.fault != '\0';
      EXPECT_EQ(array.isNil(), refused) << c.fault;
      const std::vector<std::string> faults = host.faults();
      EXPECT_EQ(faults, refused ? std::vector<std::string>{c.fault} : std::vector<std::string>{});
      host.clearFaults();
      if (refused) continue;
      const auto *a = static_cast<const ArrayRecord *>(array.handle());
      ASSERT_EQ(a->count, int32_t(c.elements.size()));
      if (c.type != ArrayElement::Integer) continue;
      for (size_t i = 0; i < c.elements.size(); ++i)
        EXPECT_EQ(static_cast<const int32_t *>(a->elements)[i], c.elements[i].asInteger());
    }
  }
  EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
}

#if defined(ZKT_ADDRESS_SANITIZER)
TEST(HostLedgerDeathTest, ReadingAReleasedRecordIsCaught) {
  EXPECT_DEATH(
      {
        Host host;
        Value s = host.utf8("x");
        auto *record = static_cast<volatile StringRecord *>(s.handle());
        s = Value();
        (void)record->length;
      },
      "use-after-poison");
}
#endif

#if defined(ZKT_ADDRESS_SANITIZER)
// A write just past a block's bytes and their trailing zero is caught.
TEST(HostLedgerDeathTest, WritingPastASmallMemoryBlockIsCaught) {
  EXPECT_DEATH(
      {
        Host host;
        Value block = host.memoryBlock(std::string(80, 'x'));
        auto *record = static_cast<MemoryBlockRecord *>(block.handle());
        static_cast<volatile unsigned char *>(record->data)[record->size + 1] = 1;
      },
      // The block's guard band, unaddressable in this build.
      "AddressSanitizer: use-after-poison");
}
#endif
