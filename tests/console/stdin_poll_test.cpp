// The poll behind StdinZKT.IsReady and StdinZKT.Flush, seen through this program's own select:
// the descriptor it asks about and the timeout it asks for, which bounds how long either waits.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tests/support/host_fixture.h"

using zkthost::Value;

namespace {

struct Poll {
  int nfds;
  bool asksForStdin;  // the read set holds standard input's descriptor and nothing else
  bool otherSets;     // a write or error set was given
  bool timed;
  timeval timeout;
};

bool gRecord = false;
std::vector<Poll> gPolls;

}  // namespace

extern "C" int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
  using Fn = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "select"));
  if (gRecord) {
    Poll p{nfds, false, writefds != nullptr || exceptfds != nullptr, timeout != nullptr, {}};
    if (timeout != nullptr) p.timeout = *timeout;
    if (readfds != nullptr) {
      int members = 0;
      for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd) members += FD_ISSET(fd, readfds) ? 1 : 0;
      p.asksForStdin = members == 1 && FD_ISSET(STDIN_FILENO, readfds);
    }
    gPolls.push_back(p);
  }
  return next(nfds, readfds, writefds, exceptfds, timeout);
}

class StdinPoll : public HostTest {
 protected:
  void SetUp() override {
    gPolls.clear();
    loadPlugin();
    // Standard input becomes a pipe this test fills, and is put back when the test ends.
    ASSERT_EQ(pipe(pipe_), 0);
    saved_ = dup(STDIN_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(pipe_[0], STDIN_FILENO), STDIN_FILENO);
  }
  void TearDown() override {
    gRecord = false;
    dup2(saved_, STDIN_FILENO);
    for (int fd : {saved_, pipe_[0], pipe_[1]}) close(fd);
    clearerr(stdin);
    HostTest::TearDown();
  }

  bool isReady() {
    zkthost::CallResult r = host.callShared("StdinZKT", "IsReady");
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result.asBoolean();
  }
  void flush() {
    zkthost::CallResult r = host.callShared("StdinZKT", "Flush");
    EXPECT_TRUE(r.ok()) << r.error;
  }

  // Every poll recorded asks about standard input alone, for one microsecond.
  static void ExpectOneMicrosecondPolls(size_t count) {
    ASSERT_EQ(gPolls.size(), count);
    for (const Poll &p : gPolls) {
      EXPECT_EQ(p.nfds, STDIN_FILENO + 1);
      EXPECT_TRUE(p.asksForStdin);
      EXPECT_FALSE(p.otherSets);
      ASSERT_TRUE(p.timed) << "a poll without a timeout waits for input";
      EXPECT_EQ(p.timeout.tv_sec, 0);
      EXPECT_EQ(p.timeout.tv_usec, 1);
    }
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(StdinPoll, IsReadyAsksForOneMicrosecond) {
  gRecord = true;
  EXPECT_FALSE(isReady());
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  EXPECT_TRUE(isReady());
  gRecord = false;
  ExpectOneMicrosecondPolls(2);
}

TEST_F(StdinPoll, FlushPollsForOneMicrosecondUntilNothingWaits) {
  const std::string waiting(3000, 'y');
  ASSERT_EQ(write(pipe_[1], waiting.data(), waiting.size()), ssize_t(waiting.size()));
  gRecord = true;
  flush();
  gRecord = false;
  // 3000 bytes in reads of at most 1024: three polls find bytes, the fourth finds none.
  ExpectOneMicrosecondPolls(4);
  gRecord = true;
  EXPECT_FALSE(isReady()) << "nothing is left waiting";
  gRecord = false;
}
