/*
 * Checks the handle calls through what a caller can observe: the code MemError gives, the size,
 * the address stored in the handle and the bytes behind it. Fill writes a pattern that depends on
 * position and HoldsPattern reads it back, so a resize that loses or shifts bytes shows up. The
 * fixture expects no live handles at the end, so a test has to dispose of what it creates. The
 * memory limit outlasts the call that sets it, so the test that uses it also turns it off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform_test_support.h"

namespace {

using MemoryTest = zkt::test::PlatformTest;

// Fills the block with a recognisable pattern: byte i is 'a' + i % 26.
void Fill(Handle h) {
  const Size size = GetHandleSize(h);
  for (Size i = 0; i < size; ++i) (*h)[i] = static_cast<char>('a' + i % 26);
}

// Looks at the first count bytes only, so after a resize the caller passes the smaller size. A
// count of 0 is true without a read; byte 27 must be 'b', as 27 % 26 is 1.
bool HoldsPattern(Handle h, Size count) {
  for (Size i = 0; i < count; ++i)
    if ((*h)[i] != static_cast<char>('a' + i % 26)) return false;
  return true;
}

TEST_F(MemoryTest, NewHandleGivesBlockOfRequestedSize) {
  for (Size size : {0L, 1L, 100L, 65536L}) {
    SCOPED_TRACE(size);
    Handle h = NewHandle(size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_NE(*h, nullptr);
    EXPECT_EQ(GetHandleSize(h), size);
    Fill(h);
    EXPECT_TRUE(HoldsPattern(h, size));
    DisposeHandle(h);
    EXPECT_EQ(MemError(), noErr);
  }
}

TEST_F(MemoryTest, NewHandleClearZeroesTheBytes) {
  Handle h = NewHandleClear(256);
  ASSERT_NE(h, nullptr);
  // The explicit length is needed because a string built from the pointer alone would end at the
  // first zero byte.
  EXPECT_EQ(std::string(*h, 256), std::string(256, '\0'));
  DisposeHandle(h);
}

TEST_F(MemoryTest, NegativeSizesFail) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  EXPECT_EQ(MemError(), memFullErr);

  Handle h = NewHandle(8);
  ASSERT_NE(h, nullptr);
  Fill(h);
  Ptr before = *h;
  SetHandleSize(h, -8);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(GetHandleSize(h), 8);
  EXPECT_EQ(*h, before);
  EXPECT_TRUE(HoldsPattern(h, 8));
  DisposeHandle(h);
}

struct ResizeCase {
  Size from;
  Size to;
  bool moves;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown as "16 to 32"
// instead of raw bytes.
void PrintTo(const ResizeCase &c, std::ostream *os) { *os << c.from << " to " << c.to; }

class UnlockedResize : public zkt::test::PlatformTest,
                       public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(UnlockedResize, KeepsContentsAndMovesWhenGrowing) {
  const ResizeCase &c = GetParam();
  Handle h = NewHandle(c.from);
  ASSERT_NE(h, nullptr);
  Fill(h);
  Ptr before = *h;
  SetHandleSize(h, c.to);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), c.to);
  // Comparing two booleans makes an unexpected move fail just as a missing one does. The old
  // address is compared but not dereferenced.
  EXPECT_EQ(*h != before, c.moves);
  EXPECT_TRUE(HoldsPattern(h, std::min(c.from, c.to)));
  // The grown tail is usable.
  if (c.to > 0) (*h)[c.to - 1] = 'z';
  DisposeHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnlockedResize,
                         ::testing::Values(ResizeCase{16, 32, true}, ResizeCase{0, 8, true},
                                           ResizeCase{1, 4096, true}, ResizeCase{32, 16, false},
                                           ResizeCase{8, 0, false}, ResizeCase{16, 16, false},
                                           ResizeCase{0, 0, false}));

TEST_F(MemoryTest, RepeatedGrowthAlwaysMovesAnUnlockedBlock) {
  Handle h = NewHandle(4);
  ASSERT_NE(h, nullptr);
  for (Size size = 8; size <= 1024; size *= 2) {
    // Taken afresh in each round, since a later block may reuse an address from an earlier round.
    Ptr before = *h;
    SetHandleSize(h, size);
    ASSERT_EQ(MemError(), noErr);
    EXPECT_NE(*h, before) << "growing to " << size;
  }
  DisposeHandle(h);
}

TEST_F(MemoryTest, LockedBlockNeverMoves) {
  Handle h = NewHandle(64);
  ASSERT_NE(h, nullptr);
  Fill(h);
  HLock(h);
  EXPECT_EQ(MemError(), noErr);
  Ptr fixed = *h;

  SetHandleSize(h, 16);  // shrinking works in place
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 16);
  EXPECT_EQ(*h, fixed);

  SetHandleSize(h, 64);  // regrowing into the room it had works in place
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 64);
  EXPECT_EQ(*h, fixed);
  EXPECT_TRUE(HoldsPattern(h, 16));

  // The bytes from 16 on were given up by the shrink, so the pattern is written again before all
  // 64 are checked.
  Fill(h);
  SetHandleSize(h, 65);  // beyond that it cannot grow without moving
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(GetHandleSize(h), 64);
  EXPECT_EQ(*h, fixed);
  EXPECT_TRUE(HoldsPattern(h, 64));

  HUnlock(h);
  // The same request for 65 bytes now succeeds, which shows that the lock and not the size was the
  // obstacle.
  SetHandleSize(h, 65);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 65);
  EXPECT_NE(*h, fixed);
  EXPECT_TRUE(HoldsPattern(h, 64));
  DisposeHandle(h);
}

TEST_F(MemoryTest, FailedGrowthLeavesBlockAsItWas) {
  // The limit is inclusive: with 100, a request for 101 bytes fails and one for 100 succeeds.
  ZKTPlatformSetMemoryLimit(100);
  EXPECT_EQ(NewHandle(101), nullptr);
  EXPECT_EQ(MemError(), memFullErr);

  Handle h = NewHandle(100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MemError(), noErr);
  Fill(h);
  SetHandleSize(h, 50);
  Ptr before = *h;
  SetHandleSize(h, 101);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(GetHandleSize(h), 50);
  EXPECT_EQ(*h, before);
  EXPECT_TRUE(HoldsPattern(h, 50));

  SetHandleSize(h, 100);  // at the limit is still allowed
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 100);

  for (Size noLimit : {0L, -1L}) {
    ZKTPlatformSetMemoryLimit(noLimit);
    SetHandleSize(h, 1000);
    EXPECT_EQ(MemError(), noErr) << "limit " << noLimit;
    EXPECT_EQ(GetHandleSize(h), 1000);
    // Back to 100 before the limit returns, so the second round has to grow the block again.
    SetHandleSize(h, 100);
    ZKTPlatformSetMemoryLimit(100);
  }
  ZKTPlatformSetMemoryLimit(0);
  DisposeHandle(h);
}

TEST_F(MemoryTest, NilHandleIsReportedAndDisposeOfNilIsHarmless) {
  SetHandleSize(nullptr, 8);
  EXPECT_EQ(MemError(), nilHandleErr);
  EXPECT_EQ(GetHandleSize(nullptr), 0);
  EXPECT_EQ(MemError(), nilHandleErr);
  HLock(nullptr);
  EXPECT_EQ(MemError(), nilHandleErr);
  HUnlock(nullptr);
  EXPECT_EQ(MemError(), nilHandleErr);
  DisposeHandle(nullptr);
  EXPECT_EQ(MemError(), noErr);
}

TEST_F(MemoryTest, MemErrorBelongsToTheCallingThread) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  ASSERT_EQ(MemError(), memFullErr);
  // Starts at a value other than noErr, so the check fails if the thread stores nothing.
  OSErr otherThreadSaw = 1;
  std::thread([&] {
    otherThreadSaw = MemError();
    // These calls succeed, so an error code shared between threads would no longer be memFullErr
    // below.
    DisposeHandle(NewHandle(1));
  }).join();
  EXPECT_EQ(otherThreadSaw, noErr);
  EXPECT_EQ(MemError(), memFullErr);
}

TEST_F(MemoryTest, LiveHandlesAreCounted) {
  std::vector<Handle> handles;
  // The sizes are 0 to 4, so an empty block has to count as a live handle too.
  for (int i = 0; i < 5; ++i) handles.push_back(NewHandle(i));
  EXPECT_EQ(ZKTPlatformLiveHandles(), 5u);
  for (Handle h : handles) DisposeHandle(h);
  EXPECT_EQ(ZKTPlatformLiveHandles(), 0u);
}

TEST(MemoryDeathTest, ForeignPointerIsNotAHandle) {
  alignas(16) static char notABlock[64] = {};
  Handle fake = reinterpret_cast<Handle>(notABlock);
  // The statement runs in a child process, and its error output must match the pattern; a crash
  // without that message fails the test.
  EXPECT_DEATH(GetHandleSize(fake), "GetHandleSize: .* is not a live handle");
}

}  // namespace
