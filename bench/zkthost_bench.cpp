// The whole-process cost of one zkthost command, as a user or a script pays it: start, load the
// plug-in, call GetHash32ZKT, check the ledger, exit. ZKTHOST_COMMAND names another zkthost to
// measure, for comparing two builds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char **environ;

namespace {

void ZkthostCallGetHash32(benchmark::State &state) {
  const char *command = getenv("ZKTHOST_COMMAND");
  std::string path = command != nullptr ? command : ZKT_HOST_COMMAND;
  char *argv[] = {path.data(), const_cast<char *>("call"), const_cast<char *>("GetHash32ZKT"),
                  const_cast<char *>("abc"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start zkthost");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("zkthost failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(ZkthostCallGetHash32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
