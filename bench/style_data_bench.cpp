// Decoding style data into runs and reading the runs back in order, at 1 000 to 100 000 runs: the
// time per run should stay flat as the count grows (building keeps the list's tail, Style keeps
// its place). Reading from the head for every index, as a plain list walk would, is shown beside
// it for contrast. A Mac run table holds at most 32 767 runs.
//
// The goals compare each decoder, per run, with the host's share of its work: the very host
// calls the decoder makes for the same input (its views, each run object, each run's text, each
// font name, the list object) without the plug-in's records and list, alternated in blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/paired.h"
#include "host/host.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"
#include "text/text_views.h"
#include "styledata/font_lookup.h"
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
const std::string kWinRecords[] = {std::string("\x00\x0C", 2), std::string("\x11\xFF\x00\x80\x0A", 5),
                                   std::string("\x0A\x05" "Arial\x0E", 8)};
constexpr int64_t kWinNamedRecord = 2;
const char kWinFontName[] = "Arial";

std::string WinStyles(int64_t n) {
  std::string styles;
  for (int64_t i = 0; i < n; ++i) styles += kWinRecords[i % 3];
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

// Whether a decoded list holds the runs the input describes, read from the input's own layout:
// `textBytes` bytes of text per run, run i's text from byte i * textBytes; `fontName(i)` the
// name run i must carry (empty for none). A Mac run keeps its offset and length in TextOffset
// and TextLength; a Windows run leaves both 0 (`windows`).
template <typename FontName>
bool HoldsTheRuns(REALobject list, const std::string &text, int64_t n, int64_t textBytes, bool windows,
                  FontName fontName) {
  if (list == nullptr || StyleDataListOf(list)->Count != n) return false;
  int64_t i = 0;
  for (MyListData *node = StyleDataListOf(list)->list; node != nullptr; node = node->next, ++i) {
    const StyleDataInstance *run = StyleDataOf(node->object);
    if (i >= n || run->TextOffset != (windows ? 0 : i * textBytes) || run->TextLength != (windows ? 0 : textBytes))
      return false;
    rbData runText(run->Text);
    if (runText.bytes == nullptr || std::string_view(reinterpret_cast<const char *>(runText.bytes), runText.length) !=
                                        std::string_view(text).substr(size_t(i * textBytes), size_t(textBytes)))
      return false;
    const std::string expectedName = fontName(i);
    rbData name(run->FontName);
    const std::string_view got = name.bytes == nullptr ? std::string_view()
                                                       : std::string_view(reinterpret_cast<const char *>(name.bytes), name.length);
    if (got != expectedName) return false;
  }
  return i == n;
}

// The font name of Windows run i: the named record's, every third one; none for the others.
std::string WinFontName(int64_t i) { return i % 3 == kWinNamedRecord ? kWinFontName : ""; }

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

// What the host's share of one decoding made, given back untimed in the order a decoded list
// gives its runs back (each run's name and text, then the run; the list last), so that both
// leave the host's heap alike for the next round.
struct HostShare {
  struct Run {
    REALobject object;
    REALstring name, text;
  };
  std::vector<Run> runs;
  REALobject list = nullptr;

  void Release() {
    for (const Run &run : runs) {
      if (run.name != nullptr) REALUnlockString(run.name);
      if (run.text != nullptr) REALUnlockString(run.text);
      REALUnlockObject(run.object);
    }
    runs.clear();
    REALUnlockObject(list);
    list = nullptr;
  }
};

// The host calls DecompileWinStyleData makes for WinStyles(n) over a text of n bytes: both
// views, the text's encoding, and per record its font name (every third record), its run object
// and its one-byte text; then the list object.
void HostShareOfWinDecoding(REALstring text, REALstring styles, int64_t n, HostShare &made) {
  rbData textBytes(text);
  rbData styleBytes(styles);
  const uint32_t encoding = REALGetStringEncoding(text);
  for (int64_t i = 0; i < n; ++i) {
    HostShare::Run run;
    run.name = nullptr;
    if (i % 3 == kWinNamedRecord)
      run.name = REALBuildUnicodeString(kWinFontName, int32_t(sizeof kWinFontName - 1), kREALEncodingMacRoman);
    run.object = REALnewInstance("StyleDataZKT");
    run.text = REALBuildUnicodeString(textBytes.bytes + i, 1, encoding);
    made.runs.push_back(run);
  }
  made.list = REALnewInstance("StyleDataListZKT");
  benchmark::DoNotOptimize(styleBytes.bytes);
}

// The host calls DecompileMacStyleData makes for MacStyles(n) over a text of 4n bytes: both
// views, the text's encoding, and per run its object, its four-byte text and its font name; then
// the list object. The font name is the one the decoder looks up for the run's font number.
void HostShareOfMacDecoding(REALstring text, REALstring styles, int64_t n, const std::vector<std::string> &fontNames,
                            HostShare &made) {
  rbData textBytes(text);
  rbData styleBytes(styles);
  const uint32_t encoding = REALGetStringEncoding(text);
  for (int64_t i = 0; i < n; ++i) {
    HostShare::Run run;
    run.object = REALnewInstance("StyleDataZKT");
    run.text = REALBuildUnicodeString(textBytes.bytes + 4 * i, 4, encoding);
    const std::string &name = fontNames[size_t(i % 24)];
    run.name = REALBuildUnicodeString(name.data(), int32_t(name.size()), kREALEncodingMacRoman);
    made.runs.push_back(run);
  }
  made.list = REALnewInstance("StyleDataListZKT");
  benchmark::DoNotOptimize(styleBytes.bytes);
}

// The font names of the numbers MacStyles uses, as the decoder's lookup gives them.
std::vector<std::string> MacFontNames() {
  std::vector<std::string> names;
  for (int number = 0; number < 24; ++number) {
    Str255 name = {0};
    GetFontName(SInt16(number), name);
    names.emplace_back(reinterpret_cast<const char *>(name + 1), name[0]);
  }
  return names;
}

// For scale: the host's share of decoding Windows runs at each count, warmed by one round first
// as the decoder is by its first iterations. Its time per run stays about the same across the
// counts, as the decoders' does.
void BM_HostShareOfDecoding(benchmark::State &state) {
  const int64_t n = state.range(0);
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  HostShare made;
  HostShareOfWinDecoding(S(text), S(styles), n, made);
  made.Release();
  for (auto _ : state) {
    HostShareOfWinDecoding(S(text), S(styles), n, made);
    state.PauseTiming();
    made.Release();
    state.ResumeTiming();
  }
  PerRun(state, n);
}

constexpr int64_t kPairedRuns = 10000;

void ReportPerRun(benchmark::State &state, int64_t runs) {
  state.counters["measured_per_run_ns"] = state.counters["measured_ns"] / double(runs);
  state.counters["reference_per_run_ns"] = state.counters["reference_ns"] / double(runs);
}

void BM_WinDecodingAgainstHostShare(benchmark::State &state) {
  const int64_t n = kPairedRuns;
  zkthost::Value text = loadedHost().string(Text(n), 0);
  zkthost::Value styles = loadedHost().string(WinStyles(n), 0xFFFF);
  REALobject list = nullptr;
  HostShare made;
  zktbench::MeasurePaired(
      state, 1, 1.1, "DecompileWinStyleData per run / host share of its calls",
      [&] { list = DecompileWinStyleData(S(text), S(styles)); },
      [&] { HostShareOfWinDecoding(S(text), S(styles), n, made); },
      [&] {
        if (!HoldsTheRuns(list, Text(n), n, 1, true, WinFontName)) state.SkipWithError("not the runs of the input");
        REALUnlockObject(list);
        list = nullptr;
      },
      [&] { made.Release(); });
  ReportPerRun(state, n);
}

void BM_MacDecodingAgainstHostShare(benchmark::State &state) {
  const int64_t n = kPairedRuns;
  zkthost::Value text = loadedHost().string(Text(4 * n), 0);
  zkthost::Value styles = loadedHost().string(MacStyles(n), 0xFFFF);
  const std::vector<std::string> fontNames = MacFontNames();
  REALobject list = nullptr;
  HostShare made;
  zktbench::MeasurePaired(
      state, 1, 1.1, "DecompileMacStyleData per run / host share of its calls",
      [&] { list = DecompileMacStyleData(S(text), S(styles)); },
      [&] { HostShareOfMacDecoding(S(text), S(styles), n, fontNames, made); },
      [&] {
        if (!HoldsTheRuns(list, Text(4 * n), n, 4, false, [&](int64_t i) { return fontNames[size_t(i % 24)]; }))
          state.SkipWithError("not the runs of the input");
        REALUnlockObject(list);
        list = nullptr;
      },
      [&] { made.Release(); });
  ReportPerRun(state, n);
}

// Each decoder on strings made from bytes for every call and released after it, against the
// same decoder on strings kept from call to call: a string's first loan (the host's check of
// its bytes) and its making are on the fresh side.
template <typename Decoder, typename Check>
void DecodingFreshAgainstReused(benchmark::State &state, const std::string &textBytes, const std::string &styleBytes,
                                const char *label, Decoder decode, Check holdsTheRuns) {
  zkthost::Value text = loadedHost().string(textBytes, 0);
  zkthost::Value styles = loadedHost().string(styleBytes, 0xFFFF);
  REALobject fresh = nullptr, reused = nullptr;
  zktbench::MeasurePaired(
      state, 1, 1.1, label,
      [&] {
        REALstring t = REALBuildUnicodeString(textBytes.data(), int32_t(textBytes.size()), 0);
        REALstring s = REALBuildUnicodeString(styleBytes.data(), int32_t(styleBytes.size()), 0xFFFF);
        fresh = decode(t, s);
        REALUnlockString(t);
        REALUnlockString(s);
      },
      [&] { reused = decode(S(text), S(styles)); },
      [&] {
        if (!holdsTheRuns(fresh)) state.SkipWithError("not the runs of the input");
        REALUnlockObject(fresh);
        fresh = nullptr;
      },
      [&] {
        if (!holdsTheRuns(reused)) state.SkipWithError("not the runs of the input");
        REALUnlockObject(reused);
        reused = nullptr;
      });
}

void BM_WinDecodingFreshAgainstReused(benchmark::State &state) {
  const int64_t n = kPairedRuns;
  const std::string text = Text(n);
  DecodingFreshAgainstReused(state, text, WinStyles(n), "DecompileWinStyleData on fresh strings / reused",
                             &DecompileWinStyleData,
                             [&](REALobject list) { return HoldsTheRuns(list, text, n, 1, true, WinFontName); });
}

void BM_MacDecodingFreshAgainstReused(benchmark::State &state) {
  const int64_t n = kPairedRuns;
  const std::string text = Text(4 * n);
  const std::vector<std::string> fontNames = MacFontNames();
  DecodingFreshAgainstReused(state, text, MacStyles(n), "DecompileMacStyleData on fresh strings / reused",
                             &DecompileMacStyleData, [&](REALobject list) {
                               return HoldsTheRuns(list, text, n, 4, false, [&](int64_t i) { return fontNames[size_t(i % 24)]; });
                             });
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
BENCHMARK(BM_WinDecodingAgainstHostShare)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacDecodingAgainstHostShare)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinDecodingFreshAgainstReused)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacDecodingFreshAgainstReused)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
