// The host's reads and writes of the plug-in's memory, which cannot fault: whole or nothing,
// in a forked child too, up to pages that are not mapped.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/services/encodings.h"
#include "host/plugin_memory.h"
#include "host/registration/definitions.h"
#include "tests/host/strictness_support.h"
#include "tests/support/command.h"
#include "tests/support/emulation.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

// The reads and writes that cannot fault, made each way: by the kernel's copy between address
// spaces, and through the pipe that stands in for it where there is none.
class PluginMemory : public testing::TestWithParam<zkthost::MemoryCopyWay> {
 protected:
  void SetUp() override {
    if (GetParam() == zkthost::MemoryCopyWay::kKernel && zkt::test::UnderEmulation())
      GTEST_SKIP() << "process_vm_readv answers ENOSYS here (user-mode emulation): only the pipe's copies can be tested";
    zkthost::useMemoryCopyWay(GetParam());
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(zkthost::memoryCopyWay(), GetParam()) << "the copies went another way than asked";
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, PluginMemory, testing::Values(zkthost::MemoryCopyWay::kKernel, zkthost::MemoryCopyWay::kPipe),
                         [](const testing::TestParamInfo<zkthost::MemoryCopyWay> &info) {
                           return info.param == zkthost::MemoryCopyWay::kKernel ? "Kernel" : "Pipe";
                         });

// The reads that cannot fault read this process, and in a child forked after the first read,
// the child, whose memory has parted from its parent's since.
TEST_P(PluginMemory, AForkedChildReadsItsOwnMemory) {
  static volatile int value = 1;
  int got = 0;
  ASSERT_TRUE(PluginPages().read(const_cast<int *>(&value), &got, sizeof got));
  EXPECT_EQ(got, 1);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    value = 2;
    int seen = 0;
    _exit(PluginPages().read(const_cast<int *>(&value), &seen, sizeof seen) && seen == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's memory";
  ASSERT_TRUE(PluginPages().read(const_cast<int *>(&value), &got, sizeof got));
  EXPECT_EQ(got, 1);
}

// Texts longer than one read, ending at the last byte before a page that is not mapped, with
// and without their terminator, and longer than the limit.
TEST_P(PluginMemory, TextsUpToAnUnmappedPage) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *pages = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(pages + page, page), 0);
  struct Case {
    size_t length;  // bytes before the terminator, which is the page's last byte
    size_t limit;
    bool read;
  };
  const Case cases[] = {{0, 100, true}, {511, 4096, true}, {512, 4096, true}, {1500, 4096, true},
                        {page - 1, page, true}, {1500, 1499, false}, {1500, 1500, true}};
  for (const Case &c : cases) {
    char *text = pages + page - 1 - c.length;
    for (size_t i = 0; i < c.length; ++i) text[i] = char('a' + i % 26);
    pages[page - 1] = '\0';
    std::optional<std::string> got = PluginPages().text(text, c.limit);
    ASSERT_EQ(got.has_value(), c.read) << c.length << " " << c.limit;
    if (c.read) {
      EXPECT_EQ(*got, std::string(text, c.length)) << c.length;
    }
  }
  // Without a terminator the read runs into the unmapped page and fails.
  pages[page - 1] = 'z';
  EXPECT_FALSE(PluginPages().text(pages + page - 1500, 4096).has_value());
  munmap(pages, page);
}

// Three pages: readable and writable, read-only, then unmapped.
class ThreePages {
 public:
  ThreePages() : page(size_t(sysconf(_SC_PAGESIZE))) {
    void *at = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    bytes = static_cast<unsigned char *>(at);
    for (size_t i = 0; i < 2 * page; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
    mprotect(bytes + page, page, PROT_READ);
    munmap(bytes + 2 * page, page);
  }
  ~ThreePages() {
    if (bytes != nullptr) munmap(bytes, 2 * page);
  }
  ThreePages(const ThreePages &) = delete;
  ThreePages &operator=(const ThreePages &) = delete;

  const size_t page;
  unsigned char *bytes = nullptr;
};

// Every read of one look is answered whole or not at all, across pages, whatever else the look
// was told to expect or found unreadable before.
TEST_P(PluginMemory, ALooksReadsAreWholeOrLeaveTheirBufferUntouched) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  struct Case {
    size_t at, size;
    bool read;
  };
  const size_t p = m.page;
  const Case cases[] = {{0, 16, true},        {p - 8, 16, true},     {p, p, true},          {p - 1, p + 1, true},
                        {2 * p - 8, 16, false}, {2 * p, 1, false},    {p - 4, 2 * p, false}, {0, 0, true}};
  for (bool expectingTheDeadPage : {false, true}) {
    PluginPages look;
    if (expectingTheDeadPage) look.expect(m.bytes + 2 * p, 1);
    for (const Case &c : cases) {
      std::vector<unsigned char> out(c.size + 1, 0xEE);
      ASSERT_EQ(look.read(m.bytes + c.at, out.data(), c.size), c.read) << c.at << " " << c.size;
      if (c.read) {
        EXPECT_EQ(memcmp(out.data(), m.bytes + c.at, c.size), 0) << c.at;
      } else {
        EXPECT_EQ(out, std::vector<unsigned char>(c.size + 1, 0xEE)) << "a failed read wrote into its buffer";
      }
      EXPECT_EQ(out.back(), 0xEE) << "a read wrote past its size";
    }
  }
}

// A read of more pages than one call to the kernel copies, with an unreadable page far into it:
// the read fails whole, and the pages on either side of that page are still read by the same look.
TEST_P(PluginMemory, AReadOfManyPagesIsWholeOrNothing) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), count = 40, dead = 33;
  auto *bytes = static_cast<unsigned char *>(mmap(nullptr, count * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  for (size_t i = 0; i < count * page; ++i) bytes[i] = static_cast<unsigned char>(i % 253);
  {
    std::vector<unsigned char> out(count * page);
    ASSERT_TRUE(PluginPages().read(bytes, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), bytes, out.size()), 0);
  }
  ASSERT_EQ(mprotect(bytes + dead * page, page, PROT_NONE), 0);
  PluginPages look;
  std::vector<unsigned char> out(count * page, 0xEE);
  EXPECT_FALSE(look.read(bytes, out.data(), out.size()));
  EXPECT_EQ(out, std::vector<unsigned char>(count * page, 0xEE)) << "a failed read wrote into its buffer";
  ASSERT_TRUE(look.read(bytes, out.data(), dead * page));
  EXPECT_EQ(memcmp(out.data(), bytes, dead * page), 0);
  const size_t after = (count - dead - 1) * page;
  ASSERT_TRUE(look.read(bytes + (dead + 1) * page, out.data(), after));
  EXPECT_EQ(memcmp(out.data(), bytes + (dead + 1) * page, after), 0);
  munmap(bytes, count * page);
}

// A write that a page refuses changes nothing, in the memory or in the look's copy; a write that
// is taken is what later reads of the same look see.
TEST_P(PluginMemory, ALooksWritesAreWholeAndItsReadsSeeThem) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  const size_t p = m.page;
  PluginPages look;
  unsigned char before[16], after[16];
  ASSERT_TRUE(look.read(m.bytes + p - 8, before, sizeof before));
  const unsigned char pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_FALSE(look.write(m.bytes + p - 8, pattern, sizeof pattern)) << "the second page is read-only";
  EXPECT_EQ(memcmp(m.bytes + p - 8, before, sizeof before), 0) << "the writable half was written";
  ASSERT_TRUE(look.read(m.bytes + p - 8, after, sizeof after));
  EXPECT_EQ(memcmp(after, before, sizeof before), 0);

  ASSERT_TRUE(look.write(m.bytes + p - 16, pattern, sizeof pattern));
  EXPECT_EQ(memcmp(m.bytes + p - 16, pattern, sizeof pattern), 0);
  ASSERT_TRUE(look.read(m.bytes + p - 16, after, sizeof after));
  EXPECT_EQ(memcmp(after, pattern, sizeof pattern), 0) << "the look's copy did not follow its write";
}

// The pages one look leaves for the next are those it read; one of them unmapped since is
// no reason for the next look to fail where its own pages can be read.
TEST_P(PluginMemory, PagesLeftByAnEarlierLookAreOnlyLikely) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *pages = static_cast<unsigned char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  pages[0] = 'a';
  pages[page] = 'b';
  std::vector<uintptr_t> recent;
  {
    PluginPages look(&recent);
    unsigned char c;
    ASSERT_TRUE(look.read(pages + page, &c, 1));
  }
  ASSERT_EQ(recent, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(pages + page)});
  ASSERT_EQ(munmap(pages + page, page), 0);
  {
    PluginPages look(&recent);
    unsigned char c = 0;
    ASSERT_TRUE(look.read(pages, &c, 1));
    EXPECT_EQ(c, 'a');
    EXPECT_FALSE(look.read(pages + page, &c, 1));
  }
  EXPECT_EQ(recent, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(pages)}) << "an unreadable page was left as likely";
  munmap(pages, page);
}

// A read that fails part-way leaves nothing behind for the next: through the pipe, the bytes of
// a page written in but not read out are drained, and the next read gets its own.
TEST_P(PluginMemory, AFailedCopyLeavesNothingForTheNext) {
  ThreePages m;
  ASSERT_NE(m.bytes, nullptr);
  const size_t p = m.page;
  for (size_t i = 0; i < p; ++i) m.bytes[i] = (unsigned char)(i * 7 + 3);
  for (int round = 0; round < 3; ++round) {
    // Into a read-only page: written in, refused out.
    const unsigned char zeros[16] = {};
    EXPECT_FALSE(PluginPages().write(m.bytes + p, zeros, sizeof zeros));
    std::vector<unsigned char> out(32, 0xEE);
    ASSERT_TRUE(PluginPages().read(m.bytes + 100 + round, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), m.bytes + 100 + round, out.size()), 0) << round;
    // From the dead page: refused in.
    EXPECT_FALSE(PluginPages().read(m.bytes + 2 * p, out.data(), 8));
    ASSERT_TRUE(PluginPages().read(m.bytes + p + round, out.data(), out.size()));
    EXPECT_EQ(memcmp(out.data(), m.bytes + p + round, out.size()), 0) << round;
  }
}

// Copies from many threads at once each get their own bytes.
TEST_P(PluginMemory, CopiesFromManyThreadsAreEachWhole) {
  std::vector<std::vector<unsigned char>> sources(4, std::vector<unsigned char>(3 * 4096));
  for (size_t t = 0; t < sources.size(); ++t)
    for (size_t i = 0; i < sources[t].size(); ++i) sources[t][i] = (unsigned char)(t * 31 + i);
  std::vector<int> wrong(sources.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sources.size(); ++t)
    threads.emplace_back([&, t] {
      std::vector<unsigned char> out(sources[t].size());
      for (int i = 0; i < 200; ++i)
        if (!PluginPages().read(sources[t].data(), out.data(), out.size()) || out != sources[t]) ++wrong[t];
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(sources.size(), 0));
}

// The pipe is opened once, not for each copy.
TEST(PluginMemoryWays, ThePipeIsOpenedOnce) {
  zkthost::useMemoryCopyWay(zkthost::MemoryCopyWay::kPipe);
  auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  int value = 5, got = 0;
  ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  const auto before = openFiles();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  EXPECT_FALSE(PluginPages().read(nullptr, &got, sizeof got));
  EXPECT_EQ(openFiles(), before);
  EXPECT_EQ(got, 5);
}

// Left to itself, the first copy finds the way: the kernel's where it has one, the pipe where it
// answers ENOSYS, as under user-mode emulation.
TEST(PluginMemoryWays, TheFirstCopyFindsTheWay) {
  EXPECT_EQ(zkthost::memoryCopyWay(), zkthost::MemoryCopyWay::kUnknown);
  int value = 9, got = 0;
  ASSERT_TRUE(PluginPages().read(&value, &got, sizeof got));
  EXPECT_EQ(got, 9);
  EXPECT_EQ(zkthost::memoryCopyWay(), zkt::test::UnderEmulation() ? zkthost::MemoryCopyWay::kPipe : zkthost::MemoryCopyWay::kKernel);
}
