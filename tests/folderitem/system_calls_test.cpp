// The system calls each folder-item path makes, counted by strace: a loop of the path runs in a
// child process (this program again, in a test of its own) once with no rounds and once with
// many, and the difference per round is the path's count. A later change that adds a call is
// seen here; the speed of the calls is the benchmarks' concern.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "folderitem/folder_item_conversions.h"
#include "folderitem/paths_and_names.h"
#include "folderitem/volume_information.h"
#include "tests/folderitem/folder_test_support.h"
#include "tests/support/command.h"
#include "tests/support/emulation.h"

using zkthost::Value;

namespace {

REALfolderItem AsItem(const Value &v) { return static_cast<REALfolderItem>(v.handle()); }

// Calls per system call name, from the summary strace -c writes.
std::map<std::string, long> ReadSummary(const std::string &file) {
  std::map<std::string, long> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() < 5 || fields[0].find('%') != std::string::npos || fields[0][0] == '-') continue;
    calls[fields.back()] = std::atol(fields[3].c_str());
  }
  return calls;
}

}  // namespace

class SystemCalls : public FolderItemTest {
 protected:
  // The system calls of one round of `path`, name by name, with "total" their sum.
  std::map<std::string, double> perRound(const std::string &path, const std::string &file) {
    const int rounds = 200;
    std::map<std::string, long> counts[2];
    for (int i = 0; i < 2; ++i) {
      const std::string out = tree / ("strace-" + std::to_string(i));
      // Leak checking cannot run under a tracer; the sanitizer build counts all the same.
      const std::string command = "ASAN_OPTIONS=detect_leaks=0 ZKT_SYSCALL_PATH=" + path + " ZKT_SYSCALL_FILE='" + file +
                                  "' ZKT_SYSCALL_ROUNDS=" + std::to_string(i == 0 ? 0 : rounds) +
                                  " strace -f -c -o '" + out + "' /proc/" + std::to_string(getpid()) +
                                  "/exe --gtest_also_run_disabled_tests --gtest_filter='SystemCalls.DISABLED_Loop'";
      const CommandOutcome run = runCommand(command);
      EXPECT_EQ(run.status, 0) << run.err;
      counts[i] = ReadSummary(out);
    }
    // The memory allocator's calls are not the path's: they come and go with the heap's state
    // (mmap2 is the 32-bit name of mmap).
    const std::set<std::string> allocator = {"brk", "madvise", "mmap", "mmap2", "mprotect", "mremap", "munmap"};
    std::map<std::string, double> result;
    for (const auto &[name, calls] : counts[1]) {
      if (allocator.count(name) != 0) continue;
      const double extra = double(calls - counts[0][name]) / rounds;
      if (extra > 0.01) result[name] = extra;
    }
    return result;
  }

  static std::string show(const std::map<std::string, double> &calls) {
    std::ostringstream out;
    for (const auto &[name, n] : calls)
      if (name != "total") out << name << " " << n << "; ";
    return out.str();
  }

  void SetUp() override {
    FolderItemTest::SetUp();
    if (system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed: no count can be made";
  }

  TempFolder tree;
};

// The worker: rounds of one path, after one round that fills the caches.
TEST_F(SystemCalls, DISABLED_Loop) {
  const char *path = getenv("ZKT_SYSCALL_PATH");
  const char *file = getenv("ZKT_SYSCALL_FILE");
  const char *rounds = getenv("ZKT_SYSCALL_ROUNDS");
  ASSERT_TRUE(path != nullptr && file != nullptr && rounds != nullptr);
  Value it = item(file);
  Value slash = str("/");
  const std::string which = path;
  auto once = [&] {
    if (which == "fsref") {
      Value ref = Value::adopt(host.ledger(), zkthost::HandleKind::MemoryBlock, getFSRef(AsItem(it)));
      Value back = Value::adopt(host.ledger(), zkthost::HandleKind::Object, NewFolderItemFSRef(static_cast<REALmemoryBlock>(ref.handle())));
      if (pathOf(back) != file) abort();
    } else if (which == "volumesize") {
      if (GetVolumeSize(AsItem(it)) <= 0) abort();
    } else if (which == "forktest") {
      if (FileDataForkOpenReadWrite(AsItem(it))) abort();
    } else {
      abort();
    }
  };
  once();
  for (int i = atoi(rounds); i > 0; --i) once();
}

TEST_F(SystemCalls, EachPathMakesNoMoreCallsThanItNeeds) {
  ZKT_SKIP_UNDER_EMULATION("system-call counts of the program's own (strace counts the emulator's) and a way to start "
                           "this program again (/proc/self/exe is the emulator itself)");
  const std::string file = tree.file("counted.txt", "x");
  struct Case {
    const char *path;
    double most;
  };
  // The FSRef round trip looks at each item once per record it reads. The volume size: the
  // item (which, unchanged since it was seen in its folder, vouches for the folder too), then
  // statfs of the item just seen. The fork test looks at every process on the machine, so its
  // count follows them; ForkTestOnlyLooks checks what it does, the benchmarks its time.
  for (const Case &c : {Case{"fsref", 7}, Case{"volumesize", 2}}) {
    const std::map<std::string, double> calls = perRound(c.path, file);
    double total = 0;
    for (const auto &[name, n] : calls)
      if (name != "total") total += n;
    EXPECT_GT(total, 0) << c.path << ": nothing was counted";
    EXPECT_LE(total, c.most) << c.path << ": " << show(calls);
    std::cout << c.path << ": " << total << " calls (" << show(calls) << ")\n";
  }
}

// The fork test only looks: every open it makes of the file is an O_PATH one (which opens
// nothing), it takes no lease, and it opens nothing for writing anywhere.
TEST_F(SystemCalls, ForkTestOnlyLooks) {
  ZKT_SKIP_UNDER_EMULATION("a strace of the program's own system calls (it counts qemu's) and starting the program again");
  const std::string file = tree.file("looked-at.txt", "x");
  const std::string out = tree / "strace-look";
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 ZKT_SYSCALL_PATH=forktest ZKT_SYSCALL_FILE='" + file +
                              "' ZKT_SYSCALL_ROUNDS=20 strace -f -qq -e trace=open,openat,openat2,fcntl,fcntl64 -o '" +
                              out + "' /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter='SystemCalls.DISABLED_Loop'";
  const CommandOutcome run = runCommand(command);
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(out);
  std::string line;
  int opensOfTheFile = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find("F_SETLEASE"), std::string::npos) << line;
    // The test program itself throws its output away into /dev/null.
    if (line.find("open") == std::string::npos || line.find("\"/dev/null\"") != std::string::npos) continue;
    EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
    EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
    if (line.find("\"" + file + "\"") != std::string::npos) {
      ++opensOfTheFile;
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
    }
  }
  EXPECT_GE(opensOfTheFile, 20) << "the trace shows no open of the file";
}
