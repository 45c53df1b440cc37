// The cost of the call boundary as a script pays it: `zkthost run` of 100,000 lines of
// `GetHash32ZKT abc`, one call into the plug-in each. Shown per line for scale; against another
// zkthost (ZKTHOST_REFERENCE_COMMAND, such as a build of the code before a change to the
// boundary) it is a goal: at most 1.1 times the reference's time, paired in one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.h"

extern char **environ;

namespace {

constexpr int kLines = 100000;

// The script, written once to a file of its own that goes when the program ends.
class ScriptFile {
 public:
  ScriptFile() {
    char path[] = "/tmp/zkt_run_bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "GetHash32ZKT abc\n";
    ok_ = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
  }
  ~ScriptFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  ScriptFile(const ScriptFile &) = delete;
  ScriptFile &operator=(const ScriptFile &) = delete;
  const std::string &path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// `PROGRAM run SCRIPT` with standard output going nowhere: true when it exited with status 0.
bool runScript(const std::string &program, const std::string &script) {
  std::vector<std::string> words{program, "run", script};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScriptFile &script() {
  static ScriptFile file;
  return file;
}

void BM_ZkthostRunPerLine(benchmark::State &state) {
  if (!script().ok()) return state.SkipWithError("the script could not be written");
  bool failed = false;
  for (auto _ : state) failed = !runScript(ZKT_HOST_COMMAND, script().path()) || failed;
  if (failed) state.SkipWithError("zkthost did not exit with status 0");
  // The time of one line, in seconds (shown with its prefix, 700n for 700 ns).
  state.counters["per_line"] = benchmark::Counter(double(kLines) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ZkthostRunAgainstReference(benchmark::State &state, std::string reference) {
  if (!script().ok()) return state.SkipWithError("the script could not be written");
  bool failed = false;
  zktbench::MeasurePaired(
      state, 1, 1.1, "zkthost run of 100000 GetHash32ZKT lines / the reference zkthost",
      [&] { failed = !runScript(ZKT_HOST_COMMAND, script().path()) || failed; },
      [&] { failed = !runScript(reference, script().path()) || failed; });
  if (failed) state.SkipWithError("a zkthost did not exit with status 0");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("BM_ZkthostRunPerLine", BM_ZkthostRunPerLine)
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (const char *reference = getenv("ZKTHOST_REFERENCE_COMMAND"))
    benchmark::RegisterBenchmark("BM_ZkthostRunAgainstReference", BM_ZkthostRunAgainstReference, std::string(reference))
        ->Iterations(40)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
