// The three stream callbacks and the global methods that give script code their addresses: an
// Integer that is a usable function address, the same on every call, reaching callbacks that
// take no input and write nothing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/stream_callbacks.h"
#include "platform/code_stubs.h"
#include "tests/console/callback_integer.h"
#include "tests/console/console_child.h"
#include "tests/support/host_fixture.h"

using zkt::test::AsCallback;
using zkt::test::ConsoleChild;
using zkt::test::InputCallback;
using zkt::test::OutputCallback;
using zkthost::Value;

class StreamCallbacks : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  int64_t address(const char *method) {
    zkthost::CallResult r = host.call(method);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.result.type(), Value::Type::Integer);
    return r.result.asInteger();
  }
};

// Each method hands out the address of its own callback, the same on every call. With 32-bit
// addresses the Integer is the callback's address itself, its 32 bits as they are: a module
// loaded above 2 GiB gives a negative Integer, which a library reading it as an address still
// reaches. With wider addresses it is a low address that reaches the callback (the function's
// own when that low, else a stub), below 2 GiB, so signed and unsigned readings agree.
TEST_F(StreamCallbacks, EachMethodGivesItsOwnCallbacksAddress) {
  struct Case {
    const char *method;
    void *callback;
  };
  const Case cases[] = {{"ReturnInPtrZKT", reinterpret_cast<void *>(&gsdll_stdin)},
                        {"ReturnOutPtrZKT", reinterpret_cast<void *>(&gsdll_stdout)},
                        {"ReturnErrPtrZKT", reinterpret_cast<void *>(&gsdll_stderr)}};
  std::set<int64_t> seen;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    const int64_t first = address(c.method);
    EXPECT_EQ(address(c.method), first);
    seen.insert(first);
    const auto callback = reinterpret_cast<uintptr_t>(c.callback);
    if constexpr (sizeof(void *) == 4) {
      EXPECT_EQ(uintptr_t(uint32_t(first)), callback) << "the callback's own address";
    } else {
      EXPECT_GT(first, 0) << "below 2 GiB, so signed and unsigned readings agree";
      EXPECT_EQ(uintptr_t(first), reinterpret_cast<uintptr_t>(LowAddressOfFunction(c.callback)))
          << "the low address that reaches this callback";
      if (callback > UINT32_MAX) {
        EXPECT_NE(uint32_t(first), uint32_t(callback)) << "not a truncated address";
      }
    }
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StreamCallbacks, CallbacksTakeNoInputAndWriteNothing) {
  const int64_t in = address("ReturnInPtrZKT"), out = address("ReturnOutPtrZKT"), err = address("ReturnErrPtrZKT");
  const std::string transcript = ConsoleChild::Run(host, [&](ConsoleChild &c) {
    dup2(STDOUT_FILENO, STDERR_FILENO);  // both streams into the one pipe
    char buffer[32];
    memset(buffer, 0xAA, sizeof buffer);
    c.log("stdin " + std::to_string(AsCallback<InputCallback>(in)(nullptr, buffer, int(sizeof buffer))));
    bool untouched = true;
    for (unsigned char b : buffer) untouched &= b == 0xAA;
    c.log(untouched ? "buffer untouched" : "buffer written");
    c.log("stdout " + std::to_string(AsCallback<OutputCallback>(out)(nullptr, "seventeen bytes!!", 17)));
    c.log("stderr " + std::to_string(AsCallback<OutputCallback>(err)(&c, "four", 4)));
    c.log("stdout " + std::to_string(AsCallback<OutputCallback>(out)(&c, "", 0)));
    fflush(stdout);
    fflush(stderr);
    c.log("written: " + std::to_string(c.output().size()) + " bytes");
  });
  EXPECT_EQ(transcript,
            "stdin 0\nbuffer untouched\nstdout 17\nstderr 4\nstdout 0\nwritten: 0 bytes\nledger balanced\n");
}

TEST_F(StreamCallbacks, DirectCallsAnswerAsThroughTheAddresses) {
  char buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(gsdll_stdin(nullptr, buffer, 4), 0);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(gsdll_stdout(nullptr, "abc", 3), 3);
  EXPECT_EQ(gsdll_stderr(nullptr, "abcdefgh", 8), 8);
}

TEST_F(StreamCallbacks, FirstRequestsOnSeveralThreadsAtOnceAgree) {
  // Each thread asks for all three before any address has been made.
  constexpr int kThreads = 8;
  int32_t got[kThreads][3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      got[t][0] = ReturnInPtr();
      got[t][1] = ReturnOutPtr();
      got[t][2] = ReturnErrPtr();
    });
  for (std::thread &thread : threads) thread.join();
  const int64_t expected[3] = {address("ReturnInPtrZKT"), address("ReturnOutPtrZKT"), address("ReturnErrPtrZKT")};
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(got[t][i], 0);
      EXPECT_EQ(got[t][i], expected[i]) << "thread " << t << ", callback " << i;
    }
}

// The loadable module as a host loads it, where the module may lie above 2 GiB: on 32 bits each
// Integer, read as unsigned, is an address inside the module, whatever its sign; on wider
// addresses it is positive and below 2 GiB. Either way a library calling it reaches a callback
// that answers as the callbacks do.
TEST(StreamCallbacksOfTheModule, IntegersReachCallbacksOfTheLoadedModule) {
  zkthost::Host host;
  std::string error;
  ASSERT_TRUE(host.loadModule(ZKT_PLUGIN_MODULE, &error)) << error;
  const auto integer = [&](const char *method) {
    zkthost::CallResult r = host.call(method);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result.asInteger();
  };
  const int64_t in = integer("ReturnInPtrZKT"), out = integer("ReturnOutPtrZKT"), err = integer("ReturnErrPtrZKT");
  EXPECT_EQ(std::set<int64_t>({in, out, err}).size(), 3u);
  for (int64_t address : {in, out, err}) {
    SCOPED_TRACE(address);
    EXPECT_NE(address, 0);
    if constexpr (sizeof(void *) == 4) {
      Dl_info info{};
      ASSERT_NE(dladdr(reinterpret_cast<void *>(uintptr_t(uint32_t(address))), &info), 0);
      ASSERT_NE(info.dli_fname, nullptr);
      EXPECT_EQ(std::filesystem::path(info.dli_fname).filename(), std::filesystem::path(ZKT_PLUGIN_MODULE).filename());
    } else {
      EXPECT_GT(address, 0);
      EXPECT_LT(address, int64_t(1) << 31);
    }
  }
  char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(AsCallback<InputCallback>(in)(nullptr, buffer, 8), 0);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[7], 8);
  EXPECT_EQ(AsCallback<OutputCallback>(out)(nullptr, "seventeen bytes!!", 17), 17);
  EXPECT_EQ(AsCallback<OutputCallback>(err)(nullptr, "four", 4), 4);
  EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
}
