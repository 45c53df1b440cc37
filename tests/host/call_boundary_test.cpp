// The boundary around calls into the plug-in, in-process: C++ exceptions stop there, through
// libffi's frames on either word size, and an exception inside a host service is the host's
// failure, answered as the service's failure rather than unwound into the plug-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/starting_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"

using namespace zkthost;

namespace {

// How many of the next allocations by operator new fail; the test program's own replacement of
// the global operator new, so that a service can be made to meet memory that ran out.
std::atomic<int> gFailingAllocations{0};

void *allocate(size_t size) {
  if (gFailingAllocations.load() > 0) {
    --gFailingAllocations;
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form the host uses is replaced, so that each allocation and its release meet; the forms
// that answer null never fail here.
void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

class Boundary : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("leaving_calls"), &error)) << error;
  }

  // The faults so far, which the test then takes as seen.
  std::vector<std::string> takeFaults() {
    std::vector<std::string> faults = host.faults();
    host.clearFaults();
    return faults;
  }
};

}  // namespace

TEST_F(Boundary, AnExceptionThroughLibffiIsAFaultAndTheCallAnswersNil) {
  struct Case {
    const char *method;
    const char *fault;
  };
  const Case cases[] = {
      {"ThrowZKT", "method ThrowZKT: a C++ exception left the plug-in (std::runtime_error: thrown by the plug-in)"},
      {"ThrowBadAllocZKT", "method ThrowBadAllocZKT: a C++ exception left the plug-in (std::bad_alloc)"},
      {"ThrowIntegerZKT", "method ThrowIntegerZKT: a C++ exception left the plug-in (int)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    CallResult r = host.call(c.method);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.result.isNil());
    EXPECT_TRUE(r.exception.isNil());
    EXPECT_EQ(takeFaults(), std::vector<std::string>{c.fault});
  }
  // The host goes on calling as before.
  CallResult fine = host.call("FineZKT", {Value::integer(41)});
  EXPECT_EQ(fine.result.asInteger(), 41);
}

TEST_F(Boundary, AConstructorThatThrowsMakesNoObject) {
  EXPECT_TRUE(host.newObject("ThrowingConstructorZKT").isNil());
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"the constructor of class ThrowingConstructorZKT: a C++ exception "
                                                   "left the plug-in (std::runtime_error: thrown by a constructor)"});
}

TEST_F(Boundary, ADestructorThatThrowsStillFreesTheObject) {
  Value o = host.newObject("ThrowingDestructorZKT");
  ASSERT_FALSE(o.isNil());
  o = Value();
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"the destructor of class ThrowingDestructorZKT: a C++ exception "
                                                   "left the plug-in (std::logic_error: thrown by a destructor)"});
  EXPECT_TRUE(host.leaks().empty());
}

// A plain test, not the fixture's: the host takes its standard error again once it is captured.
TEST(ServiceBoundary, AnExceptionInsideAServiceIsTheHostsFailureNotThePlugIns) {
  testing::internal::CaptureStderr();
  takeStartingStateAgain();
  std::string message;
  {
    Host host;
    auto newInstance = reinterpret_cast<void *(*)(const char *)>(Host::resolve("PluginNewInstance"));
    ASSERT_NE(newInstance, nullptr);
    // RuntimeException keeps its properties in a map of the host, which allocates; one made
    // before has the record heap hold the room for the next, so that the map is what fails.
    void *first = newInstance("RuntimeException");
    ASSERT_NE(first, nullptr);
    gFailingAllocations = 1;
    void *made = newInstance("RuntimeException");
    gFailingAllocations = 0;
    EXPECT_EQ(made, nullptr);
    host.checkRecords();
    EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
    EXPECT_EQ(host.leaks().size(), 1u) << host.ledgerReport();  // the first, which is still held
    // The same service answers again once memory is back.
    void *again = newInstance("RuntimeException");
    EXPECT_NE(again, nullptr);
    auto unlock = reinterpret_cast<void (*)(void *)>(Host::resolve("REALUnlockObject"));
    unlock(again);
    unlock(first);
    EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
  }
  message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "zkthost: PluginNewInstance: the host failed (out of memory); the service answers with its failure "
                     "result\n");
}
