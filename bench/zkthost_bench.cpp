// The whole-process cost of a zkthost command, as a user or a script pays it: start, load the
// plug-in, call GetHash32ZKT, check the ledger, exit. Against starting a hello-world program linked
// to the C++ library alone, alternated one process each so that both meet the same load: what
// zkthost loads and does beyond what any C++ program pays is on its side. And the same call on
// a 64 MiB file read as the argument's string (@FILE) against reading the file with cat followed
// by the call on three letters. Every run's output is checked against the hash computed here.
// ZKTHOST_COMMAND names another zkthost to measure, for comparing two builds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/paired.h"

extern char **environ;

namespace {

// A file in memory-backed storage named after this process, removed when it goes.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string &name)
      : path_("/dev/shm/zkt-bench-" + std::to_string(getpid()) + "-" + name) {}
  ~ScratchFile() { unlink(path_.c_str()); }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;
  const std::string &path() const { return path_; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// A command whose standard output goes to `output`, run to its end.
class Command {
 public:
  Command(std::vector<std::string> words, const std::string &output) : words_(std::move(words)) {
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  ~Command() { posix_spawn_file_actions_destroy(&actions_); }
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  // True when the program started and exited with status 0.
  bool Run() {
    pid_t pid;
    if (posix_spawn(&pid, argv_[0], &actions_, nullptr, argv_.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::vector<std::string> words_;
  std::vector<char *> argv_;
  posix_spawn_file_actions_t actions_;
};

const char *HostCommand() {
  const char *other = getenv("ZKTHOST_COMMAND");
  return other != nullptr ? other : ZKT_HOST_COMMAND;
}

// GetHash32ZKT as the serial loop over the first 255 bytes at most, in decimal with a newline as
// zkthost prints an unsigned result.
std::string ExpectedHash(const std::string &text) {
  const size_t n = text.size() < 255 ? text.size() : 255;
  uint32_t h = uint32_t(n) + 1;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 3) | (h >> 29);
    h ^= uint32_t(tolower(static_cast<unsigned char>(text[i])));
  }
  return std::to_string(h) + "\n";
}

void BM_ZkthostCallAgainstHelloWorld(benchmark::State &state) {
  ScratchFile hostOut("host-out"), helloOut("hello-out");
  Command zkthost({HostCommand(), "call", "GetHash32ZKT", "abc"}, hostOut.path());
  Command hello({ZKT_HELLO_WORLD_COMMAND}, helloOut.path());
  const std::string expected = ExpectedHash("abc");
  bool failed = false, wrong = false;
  zktbench::MeasurePaired(
      state, 1, 1.5, "zkthost call GetHash32ZKT abc / hello world, C++ library alone",
      [&] { failed = !zkthost.Run() || failed; }, [&] { failed = !hello.Run() || failed; },
      [&] { wrong = hostOut.read() != expected || wrong; },
      [&] { wrong = helloOut.read() != "hello, world\n" || wrong; });
  if (failed) state.SkipWithError("a program did not start or did not exit with status 0");
  if (wrong) state.SkipWithError("a program printed something else than expected");
}
BENCHMARK(BM_ZkthostCallAgainstHelloWorld)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZkthostCallOnA64MiBFileAgainstCat(benchmark::State &state) {
  ScratchFile file("64MiB"), hostOut("file-host-out"), catOut("cat-out"), smallOut("small-out");
  std::string text(size_t(64) << 20, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + i / 251) % 26);
  std::ofstream(file.path(), std::ios::binary) << text;
  Command onFile({HostCommand(), "call", "GetHash32ZKT", "@" + file.path()}, hostOut.path());
  Command cat({"/bin/cat", file.path()}, "/dev/null");
  Command small({HostCommand(), "call", "GetHash32ZKT", "abc"}, smallOut.path());
  const std::string expected = ExpectedHash(text), expectedSmall = ExpectedHash("abc");
  bool failed = false, wrong = false;
  zktbench::MeasurePaired(
      state, 1, 3, "zkthost call GetHash32ZKT @FILE of 64 MiB / cat FILE, then the call on abc",
      [&] { failed = !onFile.Run() || failed; },
      [&] {
        failed = !cat.Run() || failed;
        failed = !small.Run() || failed;
      },
      [&] { wrong = hostOut.read() != expected || wrong; },
      [&] { wrong = smallOut.read() != expectedSmall || wrong; });
  if (failed) state.SkipWithError("a program did not start or did not exit with status 0");
  if (wrong) state.SkipWithError("a program printed something else than expected");
}
BENCHMARK(BM_ZkthostCallOnA64MiBFileAgainstCat)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
