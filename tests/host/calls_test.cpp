// Calls by declaration: a value reaches the plug-in only when it is of its parameter's kind and
// fits its range, and a result of the declared kind with the wrong contents is a fault.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"

using namespace zkthost;

namespace {

// Each test calls methods of a fixture plug-in that hand their argument back, or return arrays
// that do or do not match their declaration. If the module does not load, the assertion in SetUp
// keeps the test body from running.
class Calls : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("wrong_results_plugin"), &error)) << error;
  }
};

// One call and its expected outcome. The refusal is searched for within the error text, so it may
// be a part of the message; accepted cases leave it empty.
struct Boundary {
  const char *method;
  Value argument;
  bool accepted;
  const char *refusal;  // what the error says when refused
};

// A number as the plug-in handed it back, whatever its type.
double numberOf(const Value &v) { return v.type() == Value::Type::Double ? v.asDouble() : double(v.asInteger()); }

}  // namespace

TEST_F(Calls, EachWholeNumberTypeTakesItsRangeAndNothingBeyond) {
  // Types narrower than 64 bits are tried at both ends of their range and one step beyond. Int64
  // has no refused case, because a whole-number Value holds 64 bits itself and cannot carry
  // anything larger. The list is a vector so that the cases for 32-bit pointers can be added.
  std::vector<Boundary> cases = {
      {"EchoIntegerZKT", Value::integer(INT32_MIN), true, ""},
      {"EchoIntegerZKT", Value::integer(INT32_MAX), true, ""},
      {"EchoIntegerZKT", Value::integer(int64_t(INT32_MIN) - 1), false, "-2147483649 does not fit Integer"},
      {"EchoIntegerZKT", Value::integer(int64_t(INT32_MAX) + 1), false, "2147483648 does not fit Integer"},
      // The value of the script that found the fault: a volume size, once cut to 0xFE39D000.
      {"EchoIntegerZKT", Value::integer(270553174016), false, "270553174016 does not fit Integer"},
      {"EchoUInt32ZKT", Value::integer(0), true, ""},
      {"EchoUInt32ZKT", Value::integer(UINT32_MAX), true, ""},
      {"EchoUInt32ZKT", Value::integer(-1), false, "-1 does not fit UInt32"},
      {"EchoUInt32ZKT", Value::integer(int64_t(UINT32_MAX) + 1), false, "4294967296 does not fit UInt32"},
      {"EchoInt64ZKT", Value::integer(INT64_MIN), true, ""},
      {"EchoInt64ZKT", Value::integer(INT64_MAX), true, ""},
      {"EchoColorZKT", Value::color(0), true, ""},
      {"EchoColorZKT", Value::color(0xFFFFFFFF), true, ""},
      {"EchoColorZKT", Value::integer(-1), false, "-1 does not fit Color"},
      {"EchoColorZKT", Value::integer(int64_t(UINT32_MAX) + 1), false, "4294967296 does not fit Color"},
      {"EchoPtrZKT", Value::integer(INTPTR_MIN), true, ""},
      {"EchoPtrZKT", Value::integer(INTPTR_MAX), true, ""},
  };
  // The range of Ptr follows the word size of the build: 2147483648 fits a 64-bit pointer and is
  // refused where pointers have 32 bits.
  if (sizeof(void *) == 4) {
    cases.push_back({"EchoPtrZKT", Value::integer(int64_t(INT32_MAX) + 1), false, "2147483648 does not fit Ptr"});
    cases.push_back({"EchoPtrZKT", Value::integer(int64_t(INT32_MIN) - 1), false, "-2147483649 does not fit Ptr"});
  }
  for (const Boundary &c : cases) {
    const std::string label = std::string(c.method) + " " + std::to_string(c.argument.asInteger());
    CallResult r = host.call(c.method, {c.argument});
    if (c.accepted) {
      // Ends the test on an unexpected refusal, since the result compared next would mean nothing.
      ASSERT_TRUE(r.ok()) << label << ": " << r.error;
      EXPECT_EQ(r.result.asInteger(), c.argument.asInteger()) << label << ": passed on as it was";
    } else {
      EXPECT_FALSE(r.ok()) << label << " was passed as " << r.result.asInteger();
      EXPECT_NE(r.error.find(c.refusal), std::string::npos) << label << ": " << r.error;
      // A refused call must not leave a result that could be mistaken for the plug-in's answer.
      EXPECT_TRUE(r.result.isNil()) << label;
    }
  }
}

TEST_F(Calls, EachRealNumberTypeTakesWhatDoesNotBecomeInfiniteOrZero) {
  struct Case {
    const char *method;
    double argument;
    bool accepted;
    double received;  // what the plug-in hands back when accepted
  };
  // The midpoint between FLT_MAX and 2^128. Rounding to nearest with ties to even takes it up to
  // infinity, while the double just below it still rounds down to FLT_MAX, so the two cases sit on
  // either side of the limit.
  const double kSingleRoundsToInfinity = 0x1.ffffffp127;  // FLT_MAX and half a unit in its last place
  // The smallest float above zero is 2^-149, and this value lies midway between it and zero, where
  // the tie goes to zero. The next double above it rounds up to FLT_TRUE_MIN and is accepted;
  // -1e-46 is nearer to zero still and is refused.
  const double kSingleRoundsToZero = 0x1p-150;            // half the smallest subnormal float
  const double inf = INFINITY;
  // What is refused is a finite number that would turn infinite, or a nonzero one that would turn
  // into zero. An argument that is already infinite or zero loses nothing and passes. Ordinary
  // rounding is accepted too, as the cases that come back as FLT_MAX show.
  const Case cases[] = {
      {"EchoSingleZKT", FLT_MAX, true, FLT_MAX},
      {"EchoSingleZKT", -FLT_MAX, true, -FLT_MAX},
      {"EchoSingleZKT", std::nextafter(kSingleRoundsToInfinity, 0.0), true, FLT_MAX},
      {"EchoSingleZKT", kSingleRoundsToInfinity, false, 0},
      {"EchoSingleZKT", -kSingleRoundsToInfinity, false, 0},
      {"EchoSingleZKT", 1e300, false, 0},
      {"EchoSingleZKT", FLT_TRUE_MIN, true, FLT_TRUE_MIN},
      {"EchoSingleZKT", std::nextafter(kSingleRoundsToZero, 1.0), true, FLT_TRUE_MIN},
      {"EchoSingleZKT", kSingleRoundsToZero, false, 0},
      {"EchoSingleZKT", -1e-46, false, 0},
      {"EchoSingleZKT", 0.0, true, 0.0},
      {"EchoSingleZKT", inf, true, inf},
      {"EchoDoubleZKT", DBL_MAX, true, DBL_MAX},
      {"EchoDoubleZKT", -DBL_MAX, true, -DBL_MAX},
      {"EchoDoubleZKT", DBL_TRUE_MIN, true, DBL_TRUE_MIN},
      {"EchoDoubleZKT", -inf, true, -inf},
  };
  for (const Case &c : cases) {
    const std::string label = std::string(c.method) + " " + std::to_string(c.argument);
    CallResult r = host.call(c.method, {Value::number(c.argument)});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error;
      // Exact comparison is right here, because widening a float to double changes nothing.
      EXPECT_EQ(r.result.asDouble(), c.received) << label;
    } else {
      EXPECT_FALSE(r.ok()) << label << " was passed as " << r.result.asDouble();
      // Single can be named outright, as the refused cases in the table are all calls of
      // EchoSingleZKT.
      EXPECT_NE(r.error.find("does not fit Single"), std::string::npos) << label << ": " << r.error;
    }
  }
  // NaN is a value of both types.
  EXPECT_TRUE(std::isnan(host.call("EchoSingleZKT", {Value::number(NAN)}).result.asDouble()));
}

TEST_F(Calls, AValueOfAnotherKindIsRefused) {
  // Conversion goes one way. A whole number is taken for a real parameter, so 3 arrives as 3.0,
  // but 1.0 is refused for a whole-number parameter even though nothing would be lost, and
  // booleans and integers do not stand in for each other.
  const Boundary cases[] = {
      {"EchoIntegerZKT", Value::boolean(true), false, "expected a whole number"},
      {"EchoIntegerZKT", Value::number(1.0), false, "expected a whole number"},
      {"EchoInt64ZKT", Value::number(2.5), false, "expected a whole number"},
      {"EchoBooleanZKT", Value::integer(1), false, "expected a boolean"},
      {"EchoDoubleZKT", Value::boolean(false), false, "expected a number"},
      {"EchoDoubleZKT", Value::integer(3), true, ""},
      {"EchoSingleZKT", Value::integer(-7), true, ""},
  };
  for (const Boundary &c : cases) {
    CallResult r = host.call(c.method, {c.argument});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << c.method << ": " << r.error;
      // The accepted cases pass an integer and get a real number back, so both sides are compared
      // as double.
      EXPECT_EQ(numberOf(r.result), double(c.argument.asInteger())) << c.method;
    } else {
      EXPECT_FALSE(r.ok()) << c.method;
      EXPECT_NE(r.error.find(c.refusal), std::string::npos) << c.method << ": " << r.error;
    }
  }
  // Text is not parsed: "1.5" is refused although it reads as a number.
  CallResult text = host.call("EchoDoubleZKT", {host.utf8("1.5")});
  EXPECT_NE(text.error.find("expected a number"), std::string::npos) << text.error;
}

TEST_F(Calls, APropertyIsSetOnlyToAValueThatFitsIt) {
  Value holder = host.newObject("HolderZKT");
  ASSERT_FALSE(holder.isNil());
  // The range check for arguments also guards properties, and the message names the property
  // instead of a parameter.
  CallResult tooLarge = host.setProperty(holder, "Value", Value::integer(int64_t(INT32_MAX) + 1));
  EXPECT_NE(tooLarge.error.find("property Value: 2147483648 does not fit Integer"), std::string::npos)
      << tooLarge.error;
  // Has to be read before the next assignment. Cut to 32 bits, 2147483648 would become
  // -2147483648, which is the very value set next, so a wrongly stored value would go unnoticed
  // afterwards.
  EXPECT_EQ(host.getProperty(holder, "Value").result.asInteger(), 0) << "the field is untouched";
  ASSERT_TRUE(host.setProperty(holder, "Value", Value::integer(INT32_MIN)).ok());
  EXPECT_EQ(host.getProperty(holder, "Value").result.asInteger(), INT32_MIN);
}

// A block whose size word was changed is the host's block still (record_truth_test.cpp).
TEST_F(Calls, AResultWhoseContentsAreNotWhatItsDeclarationSaysIsAFaultAndNil) {
  struct Case {
    const char *method;
    const char *fault;
  };
  // The first array can be told to be wrong by looking at what it holds; the second already has
  // the wrong element type.
  const Case cases[] = {
      {"StringArrayHoldingObjectZKT", "handed over an array holding an object where its declaration says string()"},
      {"IntegerArrayAsStringsZKT", "handed over an array of integer where its declaration says string()"},
  };
  for (const Case &c : cases) {
    CallResult r = host.call(c.method);
    // The call itself succeeds. A wrong result is recorded among the host's faults and not in the
    // call's error, and the caller sees nil.
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error;
    EXPECT_TRUE(r.result.isNil()) << c.method;
    ASSERT_EQ(host.faults().size(), 1u) << c.method << "\n" << host.ledgerReport();
    EXPECT_NE(host.faults()[0].find(c.fault), std::string::npos) << host.faults()[0];
    // Empties the list so that the count of exactly one fault holds for the next case too.
    host.clearFaults();
    // What was handed over was given up with everything it held.
    EXPECT_TRUE(host.leaks().empty()) << c.method << "\n" << host.ledgerReport();
  }
}

TEST_F(Calls, ArraysOfTheDeclaredElementsAreTakenOver) {
  CallResult strings = host.call("StringArrayZKT");
  ASSERT_TRUE(strings.ok()) << strings.error;
  ASSERT_EQ(strings.result.type(), Value::Type::Array);
  auto *array = static_cast<ArrayRecord *>(strings.result.handle());
  // Checked before the second element is read, as an array of fewer elements has nothing there.
  ASSERT_EQ(array->count, 2);
  // The element storage is untyped, so the reader must choose the cast that fits the declaration:
  // handles for strings here, int32_t for the integers below.
  EXPECT_EQ(Value::retain(host.ledger(), HandleKind::String, static_cast<void **>(array->elements)[1]).bytes(), "two");
  CallResult integers = host.call("IntegerArrayZKT");
  ASSERT_TRUE(integers.ok()) << integers.error;
  ASSERT_EQ(integers.result.type(), Value::Type::Array);
  EXPECT_EQ(static_cast<int32_t *>(static_cast<ArrayRecord *>(integers.result.handle())->elements)[0], 7);
  // The counterpart of the previous test: correctly declared arrays must pass the same check
  // without a fault.
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
}

TEST_F(Calls, AnArrayArgumentMustHoldTheDeclaredElements) {
  Value strings = host.call("StringArrayZKT").result;
  Value integers = host.call("IntegerArrayZKT").result;
  // Nil is accepted for an array parameter of any kind, so a nil here would let the calls below
  // succeed or fail for the wrong reason.
  ASSERT_FALSE(strings.isNil() || integers.isNil());
  CallResult right = host.call("CountStringsZKT", {strings});
  ASSERT_TRUE(right.ok()) << right.error;
  EXPECT_EQ(right.result.asInteger(), 2);
  // The integer array is a valid array in itself and is refused for its elements alone. The
  // message counts arguments from 1 and gives the parameter's declared name.
  CallResult wrong = host.call("CountStringsZKT", {integers});
  EXPECT_NE(wrong.error.find("argument 1 (s): expected an array of string"), std::string::npos) << wrong.error;
  EXPECT_TRUE(host.call("CountStringsZKT", {Value()}).ok()) << "nil is an array of any kind";
}
