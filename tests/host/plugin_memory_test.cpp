// The host's reads and writes of the plug-in's memory, which cannot fault: whole or nothing,
// in a forked child too, up to pages that are not mapped.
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

TEST(PluginMemory, AForkedChildReadsItsOwnMemory) {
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
TEST(PluginMemory, TextsUpToAnUnmappedPage) {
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
TEST(PluginMemory, ALooksReadsAreWholeOrLeaveTheirBufferUntouched) {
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
TEST(PluginMemory, AReadOfManyPagesIsWholeOrNothing) {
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
TEST(PluginMemory, ALooksWritesAreWholeAndItsReadsSeeThem) {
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
TEST(PluginMemory, PagesLeftByAnEarlierLookAreOnlyLikely) {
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

// The one loader's rules, for every caller: a plug-in is a regular file the host's 32-bit sizes
// can hold, and a name without a slash is a file in the working directory.
