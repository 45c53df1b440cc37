// Folder items: an FSRefZKT and NewFolderItemFSRefZKT round trip with 1 000 and 100 000 items in
// the file catalog (the cost per item should not grow with the catalog) beside the two looks it
// needs, made bare as statx calls (goal: at most 1.5 times their cost); the display path at
// depths from 8 to 30 000 (goal: the time per path component at 256 at most 1.2 times that at 8); and the volume
// size and fork tests beside the bare system calls they rest on. Every loop checks what it gets
// back and stops with an error when it is wrong.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/paired.h"
#include "folderitem/folder_item_conversions.h"
#include "folderitem/paths_and_names.h"
#include "folderitem/volume_information.h"
#include "host/services/folder_items.h"
#include "platform/files.h"

namespace {

using zkthost::Value;

REALfolderItem AsItem(const Value &v) { return static_cast<REALfolderItem>(v.handle()); }

// A folder of `count` empty files, all met by the catalog; removed when the program ends.
class CatalogTree {
 public:
  explicit CatalogTree(int count) {
    std::string pattern = "/dev/shm/zkt-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
    for (int i = 0; i < count; ++i) {
      std::string file = path_ + "/f" + std::to_string(i);
      close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
      FSRef ref;
      FSPathMakeRef(reinterpret_cast<const UInt8 *>(file.c_str()), &ref, nullptr);
      if (i < kItems) {
        items_.push_back(zkthost::makeFolderItem(loadedHost(), file));
        paths_.push_back(file);
      }
    }
  }
  ~CatalogTree() { std::filesystem::remove_all(path_); }
  const std::vector<Value> &items() const { return items_; }
  const std::vector<std::string> &paths() const { return paths_; }

  static constexpr int kItems = 1000;

 private:
  std::string path_;
  std::vector<Value> items_;
  std::vector<std::string> paths_;
};

// One tree per size, made the first time the size is measured, so the catalog holds about that
// many items while it is.
const CatalogTree &TreeOf(int count) {
  static std::map<int, std::unique_ptr<CatalogTree>> trees;
  auto &tree = trees[count];
  if (!tree) tree = std::make_unique<CatalogTree>(count);
  return *tree;
}

// One round trip of items[next], checked; false when it gave another item.
bool RoundTrip(zkthost::Host &host, const CatalogTree &tree, size_t next) {
  REALmemoryBlock ref = getFSRef(AsItem(tree.items()[next]));
  REALfolderItem back = NewFolderItemFSRef(ref);
  const auto path = zkthost::folderItemPathView(host, back);
  const bool same = path && path->path == tree.paths()[next];
  host.ledger().release(back);
  host.ledger().release(ref);
  return same;
}

// What the round trip needs of the file system, made bare: one look at the item to make its
// record, one to resolve the record back to the item.
constexpr int kLooks = 2;
void BareLooks(const std::string &path) {
  struct statx info;
  for (int i = 0; i < kLooks; ++i)
    benchmark::DoNotOptimize(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info));
}

void BM_FSRefRoundTrip(benchmark::State &state) {
  zkthost::Host &host = loadedHost();
  const CatalogTree &tree = TreeOf(int(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    if (!RoundTrip(host, tree, next)) {
      state.SkipWithError("the round trip gave another item");
      break;
    }
    if (++next == tree.items().size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The round trip beside the two looks it needs, made bare, in alternating blocks.
void BM_FSRefRoundTripAgainstItsCalls(benchmark::State &state) {
  zkthost::Host &host = loadedHost();
  const CatalogTree &tree = TreeOf(int(state.range(0)));
  size_t measured = 0, reference = 0;
  bool wrong = false;
  zktbench::MeasurePaired(
      state, 200, 1.5, "FSRef round trip / two bare statx",
      [&] {
        wrong = !RoundTrip(host, tree, measured) || wrong;
        if (++measured == tree.items().size()) measured = 0;
      },
      [&] {
        BareLooks(tree.paths()[reference]);
        if (++reference == tree.paths().size()) reference = 0;
      });
  if (wrong) state.SkipWithError("the round trip gave another item");
}

// A folder item `depth` folders deep and the display path it must give.
struct DeepItem {
  explicit DeepItem(int depth) {
    for (int i = 0; i < depth; ++i) path += "/folder" + std::to_string(i);
    item = zkthost::makeFolderItem(loadedHost(), path);
  }
  std::string path;
  Value item;
};

// One display path, checked: the root shows no name, so joined with "/" it is the path itself.
bool DisplayPathRight(const DeepItem &deep, const Value &slash) {
  zkthost::Host &host = loadedHost();
  REALstring shown = DisplayPathZKT(AsItem(deep.item), static_cast<REALstring>(slash.handle()));
  auto *record = static_cast<zkthost::StringRecord *>(static_cast<void *>(shown));
  const bool right = record != nullptr &&
                     std::string_view(reinterpret_cast<const char *>(record->storage + 1), record->length) == deep.path;
  host.ledger().release(shown);
  return right;
}

void BM_DisplayPath(benchmark::State &state) {
  const int depth = int(state.range(0));
  const DeepItem deep(depth);
  Value slash = loadedHost().utf8("/");
  for (auto _ : state) {
    if (!DisplayPathRight(deep, slash)) {
      state.SkipWithError("the display path is not the path");
      break;
    }
  }
  // Seconds per path component.
  state.counters["per_component"] =
      benchmark::Counter(double(depth), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The time per component at depth 256 against that at depth 8: one path 256 deep beside 32
// paths 8 deep, in alternating blocks.
void BM_DisplayPathPerComponent(benchmark::State &state) {
  const DeepItem deep(256), shallow(8);
  Value slash = loadedHost().utf8("/");
  bool wrong = false;
  zktbench::MeasurePaired(
      state, 20, 1.2, "display path: per component at depth 256 / at depth 8",
      [&] { wrong = !DisplayPathRight(deep, slash) || wrong; },
      [&] {
        for (int i = 0; i < 256 / 8; ++i) wrong = !DisplayPathRight(shallow, slash) || wrong;
      });
  if (wrong) state.SkipWithError("the display path is not the path");
}

// An empty file on a tmpfs, removed when the program ends.
class BenchFileHolder {
 public:
  BenchFileHolder() : path("/dev/shm/zkt-bench-file-" + std::to_string(getpid())) {
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  ~BenchFileHolder() { unlink(path.c_str()); }
  const std::string path;
};

const std::string &BenchFile() {
  static const BenchFileHolder file;
  return file.path;
}

void BM_VolumeSize(benchmark::State &state) {
  Value item = zkthost::makeFolderItem(loadedHost(), BenchFile());
  struct statvfs fs;
  if (statvfs(BenchFile().c_str(), &fs) != 0) state.SkipWithError("statvfs failed");
  const int64_t expected = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
  for (auto _ : state) {
    if (GetVolumeSize(AsItem(item)) != expected) {
      state.SkipWithError("the volume size is not what statvfs gives");
      break;
    }
  }
}

void BM_BareStatvfs(benchmark::State &state) {
  const std::string &path = BenchFile();
  struct statvfs fs;
  for (auto _ : state) benchmark::DoNotOptimize(statvfs(path.c_str(), &fs));
}

void BM_DataForkTest(benchmark::State &state) {
  Value item = zkthost::makeFolderItem(loadedHost(), BenchFile());
  for (auto _ : state) {
    if (FileDataForkOpenReadWrite(AsItem(item))) {
      state.SkipWithError("a file nobody holds is reported open");
      break;
    }
  }
}

void BM_BareOpenClose(benchmark::State &state) {
  const std::string &path = BenchFile();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}

}  // namespace

BENCHMARK(BM_FSRefRoundTrip)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FSRefRoundTripAgainstItsCalls)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayPath)->Arg(8)->Arg(64)->Arg(256)->Arg(10000)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DisplayPathPerComponent)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareStatvfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataForkTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
