// Class tests, variant arrays and the backtrace, called by declaration through the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "methods/introspection_methods.h"
#include "plugin/plugin_entry.h"
#include "plugin/registration_tables.h"
#include "tests/support/host_fixture.h"

using zkthost::ArrayElement;
using zkthost::Failure;
using zkthost::Value;

// Runs the plug-in's methods through the host and turns their results into plain values. The
// string reader goes straight to the host's records instead of calling the host.
class Introspection : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  // Expects rather than asserts, since an ASSERT can't leave a function that returns a value. A
  // raised exception is not looked at here, so a test that wants one uses host.call itself.
  Value call(const char *name, std::vector<Value> args) {
    zkthost::CallResult r = host.call(name, args);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result;
  }
  bool isa(const char *name, std::vector<Value> args) { return call(name, std::move(args)).asBoolean(); }
  // A null class name stands for a nil element: objects({nullptr}) is an array of one nil, while
  // objects({}) has no elements.
  Value objects(std::vector<const char *> classes) {
    std::vector<Value> elements;
    for (const char *c : classes) elements.push_back(c ? host.newObject(c) : Value());
    return host.newArray(ArrayElement::Object, elements);
  }
  // The array must hold strings, because the casts check nothing. The text starts one byte into
  // the storage and its length comes from the record. A nil element reads as "", the same as an
  // empty string.
  std::vector<std::string> strings(const Value &array) {
    auto *a = static_cast<zkthost::ArrayRecord *>(array.handle());
    std::vector<std::string> out;
    for (int32_t i = 0; i < a->count; ++i) {
      auto *s = static_cast<zkthost::StringRecord *>(static_cast<void **>(a->elements)[i]);
      out.push_back(s ? std::string(reinterpret_cast<const char *>(s->storage + 1), s->length) : "");
    }
    return out;
  }
};

// One exception object is tested against its superclass, its own name in another case, an
// unrelated class and names that match nothing. A nil object is not even an Object.
TEST_F(Introspection, ObjectClassTests) {
  Value e = host.newObject("NilObjectException");
  struct Case {
    Value object;
    Value name;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({e, str("RuntimeException"), true});
  cases.push_back({e, str("nilobjectexception"), true});
  cases.push_back({e, str("OutOfMemoryException"), false});
  cases.push_back({e, str(""), false});
  cases.push_back({e, Value(), false});
  cases.push_back({e, str("NoSuchClass"), false});
  cases.push_back({Value(), str("Object"), false});
  for (const Case &c : cases)
    EXPECT_EQ(isa("ObjectIsAZKT", {c.object, c.name}), c.expected) << c.name.bytes();
}

TEST_F(Introspection, ArrayClassTestLooksAtTheFirstElementOfObjectArraysOnly) {
  struct Case {
    const char *what;
    Value variant;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nil", Value(), false});
  cases.push_back({"a number", host.boxVariant(Value::integer(4)), false});
  cases.push_back({"an object", host.newObject("NilObjectException"), false});
  cases.push_back({"integers", host.newArray(ArrayElement::Integer, {Value::integer(1)}), false});
  cases.push_back({"empty objects", objects({}), false});
  // The second element would match, but a nil in first place already decides the answer.
  cases.push_back({"nil first", objects({nullptr, "NilObjectException"}), false});
  cases.push_back({"first matches", objects({"NilObjectException", "Object"}), true});
  cases.push_back({"first is a subclass", objects({"OutOfMemoryException"}), true});
  cases.push_back({"first differs", objects({"Object", "NilObjectException"}), false});
  for (const Case &c : cases)
    EXPECT_EQ(isa("ArrayIsAZKT", {c.variant, str("RuntimeException")}), c.expected) << c.what;
}

// The element must come back as the very same object, so handles are compared. Every other
// combination gives nil instead of raising an error.
TEST_F(Introspection, VariantArrayElements) {
  Value first = host.newObject("Object");
  Value one = host.newArray(ArrayElement::Object, {first});
  Value r = call("GetVariantArrayValueZKT", {one, Value::integer(0)});
  EXPECT_EQ(r.handle(), first.handle()) << "element 0 with a reference of its own";
  struct Case {
    const char *what;
    Value variant;
    int64_t index;
  };
  std::vector<Case> nils;
  nils.push_back({"index -1", one, -1});
  // The array has one element, so 1 is the first index beyond it.
  nils.push_back({"past the bound", one, 1});
  nils.push_back({"strings", host.newArray(ArrayElement::String, {str("a")}), 0});
  nils.push_back({"nil", Value(), 0});
  nils.push_back({"a number", host.boxVariant(Value::number(2.5)), 0});
  nils.push_back({"nil element", objects({nullptr}), 0});
  for (const Case &c : nils) EXPECT_TRUE(call("GetVariantArrayValueZKT", {c.variant, Value::integer(c.index)}).isNil()) << c.what;
}

// An array answers its count less one, so three integers give 2 and an empty array gives -1. The
// lower values tell the rest apart: -2 for something that is not an array, -3 for nil.
TEST_F(Introspection, VariantArrayUpperBounds) {
  struct Case {
    const char *what;
    Value variant;
    int64_t bound;
  };
  std::vector<Case> cases;
  cases.push_back({"nil", Value(), -3});
  cases.push_back({"a number", host.boxVariant(Value::integer(9)), -2});
  cases.push_back({"a string", host.boxVariant(str("x")), -2});
  cases.push_back({"an object", host.newObject("Object"), -2});
  cases.push_back({"empty integers", host.newArray(ArrayElement::Integer, {}), -1});
  cases.push_back({"empty strings", host.newArray(ArrayElement::String, {}), -1});
  cases.push_back({"three integers",
                   host.newArray(ArrayElement::Integer, {Value::integer(1), Value::integer(2), Value::integer(3)}), 2});
  cases.push_back({"two doubles", host.newArray(ArrayElement::Double, {Value::number(1), Value::number(2)}), 1});
  for (const Case &c : cases) EXPECT_EQ(call("GetVariantArrayUboundZKT", {c.variant}).asInteger(), c.bound) << c.what;
}

TEST_F(Introspection, BacktraceStartsAtTheMethodItselfWithSkipZero) {
  Value frames = call("BacktraceZKT", {Value::integer(10), Value::integer(0)});
  std::vector<std::string> texts = strings(frames);
  ASSERT_GE(texts.size(), 3u);
  // The first frame is a return address inside BacktraceZKT itself. Under the address sanitizer
  // its interceptor of backtrace() stands in front of it: in libasan with GCC, in the program
  // itself with clang.
  const bool intercepted =
      texts[0].find("libasan") != std::string::npos || texts[0].find("(backtrace+") != std::string::npos;
  // Skips the interceptor's frame, so that the checks below look at the method's own.
  size_t own = intercepted ? 1 : 0;
  const std::string &first = texts[own];
  // The address stands in the last pair of brackets of the frame's text. strtoull accepts its 0x
  // prefix and stops at the closing bracket.
  size_t open = first.rfind('[');
  ASSERT_NE(open, std::string::npos) << first;
  uintptr_t address = strtoull(first.c_str() + open + 1, nullptr, 16);
  // It lies past the function's start and before the next function of the plug-in.
  auto start = reinterpret_cast<uintptr_t>(&BacktraceZKT);
  // Starts with a limit of 64 KiB and lowers it to the nearest registered function above `start`.
  // With `start` at 0x1000 and others at 0x1800 and 0x1400, `next` ends as 0x1400.
  uintptr_t next = start + 65536;
  for (const REALmethodDefinition &m : globalMethods()) {
    auto f = reinterpret_cast<uintptr_t>(m.function);
    if (f > start && f < next) next = f;
  }
  // Strictly greater, since a return address follows a call instruction and can't be the
  // function's first byte.
  EXPECT_GT(address, start) << first;
  EXPECT_LT(address, next) << first;
}

TEST_F(Introspection, BacktraceDefaultsSkipTwoFramesAndCaptureAtLeast128) {
  Value all = call("BacktraceZKT", {Value::integer(0), Value::integer(0)});
  Value defaults = call("BacktraceZKT", {});
  std::vector<std::string> a = strings(all), d = strings(defaults);
  ASSERT_EQ(d.size() + 2, a.size());
  // 128 frames less the two skipped.
  EXPECT_LE(d.size(), 126u);
  // Below the method and its caller, both calls went through the same host frames.
  EXPECT_EQ(d[0], a[2]);
  // The comparison stops at these near frames: further out, the two calls return to different
  // places in this test's body.
  EXPECT_EQ(d[1], a[3]);
  EXPECT_EQ(strings(call("BacktraceZKT", {Value::integer(0), Value::integer(-4)})).size(), a.size())
      << "a negative skip counts as 0";
  // Skipping more frames than there are gives an empty array, not an error.
  EXPECT_TRUE(strings(call("BacktraceZKT", {Value::integer(0), Value::integer(100000)})).empty());
  EXPECT_EQ(strings(call("BacktraceZKT", {Value::integer(500), Value::integer(0)})).size(), a.size())
      << "this stack is shallower than either capacity";
}

namespace {
// Calls `then` with `depth` frames of its own below it; the work after each call keeps the
// compiler from turning the recursion into a loop.
__attribute__((noinline)) int Recurse(int depth, const std::function<void()> &then) {
  if (depth == 0) {
    then();
    return 0;
  }
  // The result is still needed after the call, so each level keeps its frame: Recurse(200) puts
  // 201 of them on the stack.
  int below = Recurse(depth - 1, then);
  asm volatile("" ::: "memory");
  return below + 1;
}
}  // namespace

// The capacity is the larger of 128 and maxFrames, and skipped frames count against it: 10 still
// captures 128, and 150 with a skip of 7 leaves 143.
TEST_F(Introspection, BacktraceOnADeepStackCapturesTheCapacityAndNoMore) {
  struct Case {
    int64_t maxFrames, skip;
    size_t strings;  // 0: every frame of the stack, less the skipped ones
  };
  const Case cases[] = {
      {0, 0, 128}, {10, 0, 128}, {127, 0, 128}, {0, 2, 126}, {-5, 0, 128}, {150, 0, 150}, {150, 7, 143},
      {1000, 0, 0}, {1000, 2, 0},
  };
  // Sizes are only collected while the stack is deep and are judged afterwards, because an ASSERT
  // inside the lambda would leave the lambda alone and not the test.
  std::vector<std::pair<const Case *, size_t>> seen;
  size_t whole = 0;
  Recurse(200, [&] {
    whole = strings(call("BacktraceZKT", {Value::integer(1000), Value::integer(0)})).size();
    for (const Case &c : cases)
      seen.push_back({&c, strings(call("BacktraceZKT", {Value::integer(c.maxFrames), Value::integer(c.skip)})).size()});
  });
  ASSERT_GT(whole, 200u) << "the stack is deeper than 128 frames";
  // Fewer than 1000 means the capacity was not used up, so `whole` is the stack's real depth and
  // can serve the rows marked 0.
  ASSERT_LT(whole, 1000u);
  for (auto &[c, size] : seen)
    EXPECT_EQ(size, c->strings ? c->strings : whole - size_t(c->skip)) << c->maxFrames << ", " << c->skip;
}

TEST(IntrospectionInsert, FramesTheHostCannotInsertLeaveNoGap) {
  // The first three frames find no insert function; the rest go in from index 0 on.
  zkthost::Host host;
  zkthost::HostControls controls(host);
  // Has to be in place before the first backtrace, which uses up the three null answers.
  controls.answerNullFirst("RuntimeArrayDirectGetInsertProc", 3);
  host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
  auto texts = [&](const Value &array) {
    auto *a = static_cast<zkthost::ArrayRecord *>(array.handle());
    std::vector<std::string> out;
    for (int32_t i = 0; i < a->count; ++i) {
      auto *str = static_cast<zkthost::StringRecord *>(static_cast<void **>(a->elements)[i]);
      out.push_back(str ? std::string(reinterpret_cast<const char *>(str->storage + 1), str->length) : "");
    }
    return out;
  };
  {
    std::vector<std::string> partial, full;
    // The order matters: the first call meets the null answers and loses three frames, the second
    // finds the insert function each time and gives the complete list.
    for (std::vector<std::string> *into : {&partial, &full}) {
      zkthost::CallResult r = host.call("BacktraceZKT", {Value::integer(0), Value::integer(0)});
      ASSERT_TRUE(r.ok()) << r.error;
      *into = texts(r.result);
    }
    // The loop below reads up to full[5].
    ASSERT_GE(full.size(), 6u);
    ASSERT_EQ(partial.size() + 3, full.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(partial[i], full[i + 3]) << i;
  }
  // Each call result ended with its turn of the loop, so the test holds no array when the ledger
  // is read.
  EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
}

TEST_F(Introspection, BacktraceCapacityThatCannotBeHadRaises) {
  zkthost::CallResult r = host.call("BacktraceZKT", {Value::integer(0x7FFFFFFF), Value::integer(2)});
  // The call itself counts as successful although an exception is pending, and it still returns an
  // array, only an empty one.
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.result.type(), Value::Type::Array);
  EXPECT_TRUE(strings(r.result).empty());
  ASSERT_EQ(r.exception.className(), "OutOfMemoryException");
  EXPECT_EQ(host.getProperty(r.exception, "Message").result.bytes(), "Failed to allocate memory for backtrace");
}

TEST_F(Introspection, BacktraceWithoutStringBuildsInsertsEmptyStrings) {
  Value all = call("BacktraceZKT", {Value::integer(0), Value::integer(0)});
  // Set after the reference backtrace was taken, so that one has its texts.
  controls.fail(Failure::StringBuild, 0, -1);
  std::vector<std::string> texts = strings(call("BacktraceZKT", {Value::integer(0), Value::integer(0)}));
  // strings() builds no host string, so `all` can still be read while builds fail. Equal sizes
  // show that a failed build costs a frame its text but not its place.
  EXPECT_EQ(texts.size(), strings(all).size());
  for (const std::string &t : texts) EXPECT_EQ(t, "");
}
