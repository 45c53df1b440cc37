// The exclusive-or method against memcpy of the same size: it makes two passes over the bytes (one
// combining them into a work block, the host's copy of that block into the result), so twice
// memcpy is its floor. And the hash of a 255-byte string per call against the same hash as a
// serial inline loop over a plain buffer with the same fold. Each pair alternates in blocks. And,
// for scale, the host's string-data loan with many others outstanding.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/paired.h"
#include "host/host.h"
#include "host/registration/definitions.h"
#include "methods/string_methods.h"

namespace {

void BM_BitwiseXORStringAgainstMemcpy(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  zkthost::Value s = loadedHost().utf8(std::string(size, 'x'));
  std::string from(size, 'x'), to(size, 'y');
  const bool large = size > (size_t(1) << 20);
  zktbench::MeasurePaired(
      state, large ? 1 : 4, large ? 2.3 : 2.1,
      large ? "BitwiseXORStringBytesZKT / memcpy, 16 MiB" : "BitwiseXORStringBytesZKT / memcpy, 1 MiB",
      [&] {
        REALstring r = BitwiseXORString(static_cast<REALstring>(s.handle()), 0x20);
        benchmark::DoNotOptimize(r);
        REALUnlockString(r);
      },
      [&] {
        memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 255 bytes of capitals (ASCII, folded by the C locale as plainly as any) or of Latin-1 capitals
// with diacritics (above 0x7F, read through the locale's fold table byte by byte).
std::string HashText(bool ascii) {
  std::string text(255, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(ascii ? 'A' + i % 26 : 0xC0 + i % 30);
  return text;
}

// The method through the host against the hash written as the serial loop over the same bytes,
// folding through the same table of the C library that the method reads.
void BM_GetHash32AgainstSerialLoop_255Bytes(benchmark::State &state) {
  const bool ascii = state.range(0) != 0;
  zkthost::Value s = loadedHost().string(HashText(ascii), 0xFFFF);
  const std::string text = HashText(ascii);
  const int32_t *fold = *__ctype_tolower_loc();
  zktbench::MeasurePaired(
      state, 200, 0.9,
      ascii ? "GetHash32ZKT 255 ASCII B / serial inline loop" : "GetHash32ZKT 255 Latin-1 B / serial inline loop",
      [&] { benchmark::DoNotOptimize(GetHash32(static_cast<REALstring>(s.handle()))); },
      [&] {
        benchmark::DoNotOptimize(text.data());
        uint32_t h = uint32_t(text.size()) + 1;
        for (unsigned char b : text) {
          h = (h << 3) | (h >> 29);
          h ^= uint32_t(fold[b]);
        }
        benchmark::DoNotOptimize(h);
      });
}

// For scale: the method on 1 byte is nearly all the host's share of the call (reading the string
// data and giving it back), which the paired goal above counts on the method's side.
void BM_GetHash32_ForScale(benchmark::State &state) {
  zkthost::Value s = loadedHost().string(std::string(size_t(state.range(0)), 'a'), 0xFFFF);
  for (auto _ : state) benchmark::DoNotOptimize(GetHash32(static_cast<REALstring>(s.handle())));
}

// For scale: lending one string's data and giving it back, with that many other loans (of as
// many strings) outstanding meanwhile, as a plug-in that keeps records would hold them. Flat
// from none to a hundred thousand: each loan and each return is one look-up.
void BM_StringDataLoanWithOthersOutstanding(benchmark::State &state) {
  using GetData = int (*)(void *, uint32_t, zkthost::StringDataRecord *);
  using Dispose = void (*)(zkthost::StringDataRecord *);
  zkthost::Host &host = loadedHost();
  auto getData = reinterpret_cast<GetData>(zkthost::Host::resolve("PluginGetStringData"));
  auto dispose = reinterpret_cast<Dispose>(zkthost::Host::resolve("PluginDisposeStringData"));
  std::vector<zkthost::Value> others;
  std::vector<zkthost::StringDataRecord> held(size_t(state.range(0)));
  for (zkthost::StringDataRecord &record : held) {
    others.push_back(host.utf8("other " + std::to_string(others.size())));
    getData(others.back().handle(), 0xFFFF, &record);
  }
  zkthost::Value s = host.utf8("lent and given back");
  zkthost::StringDataRecord record{};
  for (auto _ : state) {
    getData(s.handle(), 0xFFFF, &record);
    benchmark::DoNotOptimize(record.data);
    dispose(&record);
  }
  for (zkthost::StringDataRecord &r : held) dispose(&r);
}

}  // namespace

BENCHMARK(BM_StringDataLoanWithOthersOutstanding)->Arg(0)->Arg(1000)->Arg(100000);
BENCHMARK(BM_BitwiseXORStringAgainstMemcpy)->Arg(1 << 20)->Iterations(300);
BENCHMARK(BM_BitwiseXORStringAgainstMemcpy)->Arg(16 << 20)->Iterations(60);
BENCHMARK(BM_GetHash32AgainstSerialLoop_255Bytes)->Arg(1)->Arg(0)->Iterations(2000);
BENCHMARK(BM_GetHash32_ForScale)->Arg(1)->Arg(255);
BENCHMARK_MAIN();
