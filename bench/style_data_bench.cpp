// Decoding style data into runs and reading the runs back in order, at 1 000 to 100 000 runs: the
// time per run should stay flat as the count grows (building keeps the list's tail, Style keeps
// its place). Reading from the head for every index, as a plain list walk would, is shown beside
// it for contrast. A Mac run table holds at most 32 767 runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "host/host.h"
#include "plugin/runtime_helpers.h"
#include "styledata/mac_style_data.h"
#include "styledata/style_data_classes.h"
#include "styledata/win_style_data.h"

namespace {

REALstring S(const zkthost::Value &v) { return static_cast<REALstring>(v.handle()); }

std::string Text(int64_t n) {
  std::string text(size_t(n), ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  return text;
}

// One record per byte, alternating plain, bold with a colour, and italic with a font name.
std::string WinStyles(int64_t n) {
  static const std::string kRecords[] = {std::string("\x00\x0C", 2), std::string("\x11\xFF\x00\x80\x0A", 5),
                                         std::string("\x0A\x05" "Arial\x0E", 8)};
  std::string styles;
  for (int64_t i = 0; i < n; ++i) styles += kRecords[i % 3];
  return styles;
}

// n runs of four bytes each.
std::string MacStyles(int64_t n) {
  std::string styles(size_t(2 + 20 * n), '\0');
  const int16_t count = int16_t(n);
  memcpy(styles.data(), &count, 2);
  for (int64_t i = 0; i < n; ++i) {
    char *record = styles.data() + 2 + 20 * i;
    const int32_t start = int32_t(4 * i);
    const uint16_t fields[] = {14, 11, uint16_t(i % 24), uint16_t((i % 8) << 8), 12, 0xFFFF, 0x8000, 0x00FF};
    memcpy(record, &start, 4);
    memcpy(record + 4, fields, sizeof fields);
  }
  return styles;
}

void PerRun(benchmark::State &state, int64_t runs) {
  state.counters["per_run"] = benchmark::Counter(double(runs), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_DecompileWinStyleData(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  for (auto _ : state) {
    REALobject list = DecompileWinStyleData(S(text), S(styles));
    state.PauseTiming();
    if (list == nullptr || StyleDataListOf(list)->Count != n) state.SkipWithError("wrong run count");
    REALUnlockObject(list);
    state.ResumeTiming();
  }
  PerRun(state, n);
}

void BM_DecompileMacStyleData(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(4 * n), 0);
  zkthost::Value styles = loadedHost().string(MacStyles(n), 0xFFFF);
  for (auto _ : state) {
    REALobject list = DecompileMacStyleData(S(text), S(styles));
    state.PauseTiming();
    if (list == nullptr || StyleDataListOf(list)->Count != n) state.SkipWithError("wrong run count");
    REALUnlockObject(list);
    state.ResumeTiming();
  }
  PerRun(state, n);
}

// Style(1) to Style(Count), each run handed out with a reference and given back, as script code
// reading the list in a loop does.
void BM_StyleInOrder(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  REALobject list = DecompileWinStyleData(S(text), S(styles));
  for (auto _ : state) {
    for (int32_t i = 1; i <= int32_t(n); ++i) {
      REALobject run = GetItem(list, i);
      benchmark::DoNotOptimize(run);
      REALUnlockObject(run);
    }
  }
  REALUnlockObject(list);
  PerRun(state, n);
}

// The same reads walking from the head every time.
void BM_StyleInOrderFromHead(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  REALobject list = DecompileWinStyleData(S(text), S(styles));
  MyListData *head = StyleDataListOf(list)->list;
  for (auto _ : state) {
    for (int32_t i = 0; i < int32_t(n); ++i) {
      REALobject run = MyListGet(head, i);
      benchmark::DoNotOptimize(run);
      REALUnlockObject(run);
    }
  }
  REALUnlockObject(list);
  PerRun(state, n);
}

// For reference: the host's own share of decoding one Windows run, the same service calls the
// decoder makes (a run object, its one-byte text, the list's reference taken and the decoder's
// given back) without the plug-in's records and list. Its time per run stays about the same
// across the counts, as the decoders' does.
void BM_HostShareOfDecoding(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  std::vector<REALobject> runs(static_cast<size_t>(n));
  std::vector<REALstring> texts(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      runs[size_t(i)] = REALnewInstance("StyleDataZKT");
      texts[size_t(i)] = REALBuildUnicodeString("x", 1, 0);
      REALLockObject(runs[size_t(i)]);
      REALUnlockObject(runs[size_t(i)]);
    }
    state.PauseTiming();
    for (int64_t i = 0; i < n; ++i) {
      REALUnlockString(texts[size_t(i)]);
      REALUnlockObject(runs[size_t(i)]);
    }
    state.ResumeTiming();
  }
  PerRun(state, n);
}

// For reference: the host's share of reading a run, a reference taken and given back, over run
// objects held in an array rather than a list.
void BM_HostShareOfReading(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  REALobject list = DecompileWinStyleData(S(text), S(styles));
  std::vector<REALobject> runs;
  for (MyListData *node = StyleDataListOf(list)->list; node != nullptr; node = node->next) runs.push_back(node->object);
  for (auto _ : state) {
    for (REALobject run : runs) {
      REALLockObject(run);
      benchmark::DoNotOptimize(run);
      REALUnlockObject(run);
    }
  }
  REALUnlockObject(list);
  PerRun(state, n);
}

}  // namespace

BENCHMARK(BM_HostShareOfDecoding)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostShareOfReading)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompileWinStyleData)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompileMacStyleData)->Arg(1000)->Arg(10000)->Arg(32767)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleInOrder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleInOrderFromHead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
