// The exclusive-or method against its floor: it makes two passes over the bytes (one combining
// them into a work block, the host's build of the result from that block), so its floor is a copy
// into a work block of the same size and the host's build of the result from it, alternated in
// blocks; at 64 MiB, where both blocks are fresh mappings unless large blocks are kept, against
// a warm memcpy. The hash against its host share (the same call on one byte) at 255 bytes, and
// its excess over the host share against the serial loop at 16 bytes. A fresh string, made from
// bytes, hashed and released, against the call on a string already lent: what freshness adds
// (the copy into the host, the check of the lent string and the comparison at release) against
// one memcpy of its bytes. Every result is checked against one computed apart from the method (a
// serial loop, a copy). And, for scale, the host's string-data loan with many others
// outstanding.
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
#include "plugin/host_services.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"

namespace {

std::string_view BytesOf(REALstring s) {
  auto *record = static_cast<zkthost::StringRecord *>(static_cast<void *>(s));
  return {reinterpret_cast<const char *>(record->storage + 1), record->length};
}

// Bytes that are not all alike, so that a result combined at the wrong place shows.
std::string Varied(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = char(0x21 + (i * 7 + i / 4093) % 90);
  return text;
}

// The method's result of each block's last call is compared, untimed, with the bytes combined
// one at a time; it is released, timed, by the next call.
void BM_BitwiseXORStringAgainstItsFloor(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  const std::string text = Varied(size);
  zkthost::Value s = loadedHost().utf8(text);
  std::string expected = text;
  for (char &c : expected) c = char(c ^ 0x20);
  std::string from = text;
  REALstring result = nullptr, floorResult = nullptr;
  bool wrong = false;
  const bool large = size > (size_t(1) << 20);
  zktbench::MeasurePaired(
      state, large ? 1 : 4, 1.03,
      large ? "BitwiseXORStringBytesZKT / its floor, 16 MiB" : "BitwiseXORStringBytesZKT / its floor, 1 MiB",
      [&] {
        if (result != nullptr) REALUnlockString(result);
        result = BitwiseXORString(static_cast<REALstring>(s.handle()), 0x20);
      },
      [&] {
        // A work block as the method takes it, one pass into it, the result built from it.
        if (floorResult != nullptr) REALUnlockString(floorResult);
        auto *block = static_cast<uint8_t *>(AllocateMemory(int64_t(size) + 16));
        memcpy(block, from.data(), size);
        floorResult = REALBuildUnicodeString(block, int32_t(size), kREALEncodingNone);
        FreeMemoryNow(block);
      },
      [&] { wrong = wrong || result == nullptr || BytesOf(result) != expected; },
      [&] { wrong = wrong || floorResult == nullptr || BytesOf(floorResult) != text; });
  if (result != nullptr) REALUnlockString(result);
  if (floorResult != nullptr) REALUnlockString(floorResult);
  if (wrong) state.SkipWithError("the result is not the bytes combined one at a time");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// At 64 MiB against a warm memcpy of as many bytes (the same two buffers every time).
void BM_BitwiseXORString64MiBAgainstWarmMemcpy(benchmark::State &state) {
  const size_t size = size_t(64) << 20;
  const std::string text = Varied(size);
  zkthost::Value s = loadedHost().utf8(text);
  std::string to(size, 'y');
  REALstring result = nullptr;
  bool wrong = false;
  zktbench::MeasurePaired(
      state, 1, 3, "BitwiseXORStringBytesZKT / warm memcpy, 64 MiB",
      [&] {
        if (result != nullptr) REALUnlockString(result);
        result = BitwiseXORString(static_cast<REALstring>(s.handle()), 0x20);
      },
      [&] {
        memcpy(to.data(), text.data(), size);
        benchmark::ClobberMemory();
      },
      [&] {
        if (result == nullptr) {
          wrong = true;
          return;
        }
        const std::string_view got = BytesOf(result);
        if (got.size() != size) wrong = true;
        for (size_t i = 0; i < size && !wrong; ++i) wrong = got[i] != char(text[i] ^ 0x20);
      },
      [&] { wrong = wrong || memcmp(to.data(), text.data(), size) != 0; });
  if (result != nullptr) REALUnlockString(result);
  if (wrong) state.SkipWithError("the result is not the bytes combined one at a time");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// `size` bytes of capitals (ASCII, folded by the C locale as plainly as any) or of Latin-1
// capitals with diacritics (above 0x7F, read through the locale's fold table byte by byte).
std::string HashText(size_t size, bool ascii) {
  std::string text(size, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(ascii ? 'A' + i % 26 : 0xC0 + i % 30);
  return text;
}

// The hash written as the serial loop over the first 255 bytes at most (all it reads): their
// count plus one, then per byte a rotation by three and the byte folded through the C library's
// table.
uint32_t SerialHash(const std::string &text) {
  const int32_t *fold = *__ctype_tolower_loc();
  const size_t n = text.size() < 255 ? text.size() : 255;
  uint32_t h = uint32_t(n) + 1;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 3) | (h >> 29);
    h ^= uint32_t(fold[static_cast<unsigned char>(text[i])]);
  }
  return h;
}

uint32_t Hash(const zkthost::Value &s) { return GetHash32(static_cast<REALstring>(s.handle())); }

// 255 bytes against one: the method's own share of a 255-byte call against the host's share of
// every call.
void BM_GetHash32_255BytesAgainstOneByte(benchmark::State &state) {
  const bool ascii = state.range(0) != 0;
  const std::string text = HashText(255, ascii), one = HashText(1, ascii);
  zkthost::Value s = loadedHost().string(text, 0xFFFF);
  zkthost::Value small = loadedHost().string(one, 0xFFFF);
  const uint32_t expected = SerialHash(text), expectedSmall = SerialHash(one);
  bool wrong = false;
  zktbench::MeasurePaired(
      state, 200, 1.25, ascii ? "GetHash32ZKT 255 ASCII B / 1 B" : "GetHash32ZKT 255 Latin-1 B / 1 B",
      [&] { wrong = Hash(s) != expected || wrong; }, [&] { wrong = Hash(small) != expectedSmall || wrong; });
  if (wrong) state.SkipWithError("the hash is not the serial loop's");
}

// At 16 bytes, what the call costs beyond the one-byte call (its host share) against the serial
// loop over the same bytes.
void BM_GetHash32_16BytesAgainstSerialLoop(benchmark::State &state) {
  const bool ascii = state.range(0) != 0;
  const std::string text = HashText(16, ascii), one = HashText(1, ascii);
  zkthost::Value s = loadedHost().string(text, 0xFFFF);
  zkthost::Value small = loadedHost().string(one, 0xFFFF);
  const uint32_t expected = SerialHash(text), expectedSmall = SerialHash(one);
  bool wrong = false;
  zktbench::MeasureExcess(
      state, 400, 1.25,
      ascii ? "GetHash32ZKT 16 ASCII B beyond 1 B / serial loop" : "GetHash32ZKT 16 Latin-1 B beyond 1 B / serial loop",
      [&] { wrong = Hash(s) != expected || wrong; }, [&] { wrong = Hash(small) != expectedSmall || wrong; },
      [&] {
        benchmark::DoNotOptimize(text.data());
        wrong = SerialHash(text) != expected || wrong;
      });
  if (wrong) state.SkipWithError("the hash is not the serial loop's");
}

// A fresh 1 MiB string made from bytes, hashed and released, beyond the hash of a string already
// lent, against one memcpy of its bytes.
void BM_GetHash32FreshStringAgainstMemcpy(benchmark::State &state) {
  const size_t size = size_t(1) << 20;
  const std::string text = HashText(size, true);
  zkthost::Value kept = loadedHost().string(text, 0xFFFF);
  const uint32_t expected = SerialHash(text);
  std::string to(size, 'y');
  bool wrong = false;
  zktbench::MeasureExcess(
      state, 4, 3, "fresh 1 MiB string: make, GetHash32ZKT, release beyond the call / memcpy",
      [&] {
        REALstring fresh = REALBuildUnicodeString(text.data(), int32_t(size), 0xFFFF);
        wrong = fresh == nullptr || GetHash32(fresh) != expected || wrong;
        REALUnlockString(fresh);
      },
      [&] { wrong = Hash(kept) != expected || wrong; },
      [&] {
        memcpy(to.data(), text.data(), size);
        benchmark::ClobberMemory();
      },
      [&](int which) { wrong = (which == 2 && to != text) || wrong; });
  if (wrong) state.SkipWithError("the hash is not the serial loop's");
}

// For scale: the method on 1 byte is nearly all the host's share of the call (reading the string
// data and giving it back).
void BM_GetHash32_ForScale(benchmark::State &state) {
  const std::string text(size_t(state.range(0)), 'a');
  zkthost::Value s = loadedHost().string(text, 0xFFFF);
  const uint32_t expected = SerialHash(text);
  for (auto _ : state) {
    if (Hash(s) != expected) {
      state.SkipWithError("the hash is not the serial loop's");
      break;
    }
  }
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
BENCHMARK(BM_BitwiseXORStringAgainstItsFloor)->Arg(1 << 20)->Iterations(300);
BENCHMARK(BM_BitwiseXORStringAgainstItsFloor)->Arg(16 << 20)->Iterations(60);
BENCHMARK(BM_BitwiseXORString64MiBAgainstWarmMemcpy)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetHash32_255BytesAgainstOneByte)->Arg(1)->Arg(0)->Iterations(2000);
BENCHMARK(BM_GetHash32_16BytesAgainstSerialLoop)->Arg(1)->Arg(0)->Iterations(2000);
BENCHMARK(BM_GetHash32FreshStringAgainstMemcpy)->Iterations(200);
BENCHMARK(BM_GetHash32_ForScale)->Arg(1)->Arg(255);
BENCHMARK_MAIN();
