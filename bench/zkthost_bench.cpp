// The whole-process cost of one zkthost command, as a user or a script pays it: start, load the
// plug-in, call GetHash32ZKT, check the ledger, exit; against starting a hello-world program
// linked to the same libraries, alternated one process each so that both meet the same load.
// ZKTHOST_COMMAND names another zkthost to measure, for comparing two builds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.h"

extern char **environ;

namespace {

// A command whose standard output goes nowhere, run to its end.
class Command {
 public:
  explicit Command(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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

void BM_ZkthostCallAgainstHelloWorld(benchmark::State &state) {
  const char *other = getenv("ZKTHOST_COMMAND");
  Command zkthost({other != nullptr ? other : ZKT_HOST_COMMAND, "call", "GetHash32ZKT", "abc"});
  Command hello({ZKT_HELLO_WORLD_COMMAND});
  bool failed = false;
  zktbench::MeasurePaired(
      state, 1, 1.35, "zkthost call GetHash32ZKT abc / hello world, same libraries",
      [&] { failed = !zkthost.Run() || failed; }, [&] { failed = !hello.Run() || failed; });
  if (failed) state.SkipWithError("a program did not start or did not exit with status 0");
}
BENCHMARK(BM_ZkthostCallAgainstHelloWorld)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
