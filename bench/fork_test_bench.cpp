// The fork test (an exclusive FSpOpenDF and its FSClose, as IsFileDataForkOpenReadWriteZKT makes
// it) against the program a user would run instead, `fuser FILE`, on the same file; and its time
// with about 200 processes on the machine.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "platform/files.h"
#include "platform/forks.h"

// Each of the two benchmarks makes its own scratch file and turns its path into the FSSpec that
// the fork calls take. One benchmark hands the fork test and a spawned process to MeasurePaired,
// which reports their ratio. The other fills the machine with sleeping children, times each test
// itself and reports the median in milliseconds. Both give up with an error when the file could
// not be prepared.
extern char **environ;

namespace {

constexpr SInt8 kExclusive = fsRdWrPerm | fsRdDenyPerm | fsWrDenyPerm;

// A file of its own in the temporary folder, removed at the end.
class BenchFile {
 public:
  // mkstemp fills in the pattern in place, so the path is copied only afterwards. Its descriptor
  // is closed at once, so that this process does not itself hold the file when the exclusive open
  // is tried.
  BenchFile() {
    char pattern[] = "/tmp/zkt-fork-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    std::ofstream(path_) << "data";
    FSRef ref;
    ok_ = FSPathMakeRef(reinterpret_cast<const UInt8 *>(path_.c_str()), &ref, nullptr) == noErr &&
          FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &spec_, nullptr) == noErr;
  }
  ~BenchFile() { unlink(path_.c_str()); }
  BenchFile(const BenchFile &) = delete;
  BenchFile &operator=(const BenchFile &) = delete;

  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  const FSSpec &spec() const { return spec_; }

 private:
  std::string path_;
  FSSpec spec_{};
  bool ok_ = false;
};

void ForkTest(const FSSpec &spec) {
  SInt16 refNum = 0;
  if (FSpOpenDF(&spec, kExclusive, &refNum) == noErr) FSClose(refNum);
}

// Runs `fuser FILE` with its output thrown away and waits for it.
bool RunFuser(const std::string &path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>("fuser"), const_cast<char *>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "fuser", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // Any normal exit counts, whatever its status, because fuser exits nonzero when no process has
  // the file open.
  return WIFEXITED(status);
}

size_t ProcessCount() {
  size_t count = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent *entry = readdir(proc)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  closedir(proc);
  return count;
}

// Sleeping children that bring the machine to about `wanted` processes, ended when it goes.
class Crowd {
 public:
  explicit Crowd(size_t wanted) {
    // The count is taken once and then advanced per attempt, so failed forks cannot loop forever:
    // with 150 processes present and 200 wanted, 50 forks are tried.
    for (size_t have = ProcessCount(); have < wanted; ++have) {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        // _exit skips the parent's exit handlers and destructors, which the child has copies of.
        _exit(0);
      }
      // A failed fork's -1 must stay out of the list: kill(-1, SIGKILL) would hit every process
      // this user may signal.
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;

 private:
  std::vector<pid_t> children_;
};

void BM_ForkTestAgainstFuser(benchmark::State &state) {
  BenchFile file;
  if (!file.ok() || !RunFuser(file.path())) {
    state.SkipWithError("no file or no fuser to compare with");
    return;
  }
  zktbench::MeasurePaired(
      state, 5, 0.5, "fork test / one fuser FILE process", [&] { ForkTest(file.spec()); },
      [&] { RunFuser(file.path()); });
}
BENCHMARK(BM_ForkTestAgainstFuser)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ForkTestWith200Processes(benchmark::State &state) {
  BenchFile file;
  if (!file.ok()) {
    state.SkipWithError("no file");
    return;
  }
  // Declared after the file, so the children are ended and reaped before the file is removed.
  Crowd crowd(200);
  state.counters["processes"] = double(ProcessCount());
  // One untimed test first, so that first-use costs stay out of the samples.
  ForkTest(file.spec());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ForkTest(file.spec());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // With 300 samples, nearest rank picks sorted indexes 150, 15 and 284.
  zktbench::ReportGoal(state, zktbench::Quantile(ms, 0.5), zktbench::Quantile(ms, 0.05), zktbench::Quantile(ms, 0.95),
                       1.5, "fork test with about 200 processes, ms");
}
BENCHMARK(BM_ForkTestWith200Processes)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
