// Folder items: an FSRefZKT and NewFolderItemFSRefZKT round trip with 1 000 and 100 000 items in
// the file catalog (the cost per item should not grow with the catalog), the display path at
// depths 8 and 64 (the time per path component should stay the same), and the volume size and
// fork tests beside the bare system calls they rest on.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "folderitem/folder_item_conversions.h"
#include "folderitem/paths_and_names.h"
#include "folderitem/volume_information.h"
#include "host/folder_items.h"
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
      if (i < kItems) items_.push_back(zkthost::makeFolderItem(loadedHost(), file));
    }
  }
  ~CatalogTree() { std::filesystem::remove_all(path_); }
  const std::vector<Value> &items() const { return items_; }

  static constexpr int kItems = 1000;

 private:
  std::string path_;
  std::vector<Value> items_;
};

// One tree per size, made the first time the size is measured, so the catalog holds about that
// many items while it is.
const CatalogTree &TreeOf(int count) {
  static std::map<int, std::unique_ptr<CatalogTree>> trees;
  auto &tree = trees[count];
  if (!tree) tree = std::make_unique<CatalogTree>(count);
  return *tree;
}

void BM_FSRefRoundTrip(benchmark::State &state) {
  zkthost::Host &host = loadedHost();
  const std::vector<Value> &items = TreeOf(int(state.range(0))).items();
  size_t next = 0;
  for (auto _ : state) {
    REALmemoryBlock ref = getFSRef(AsItem(items[next]));
    REALfolderItem back = NewFolderItemFSRef(ref);
    benchmark::DoNotOptimize(back);
    host.ledger().release(back);
    host.ledger().release(ref);
    if (++next == items.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DisplayPath(benchmark::State &state) {
  const int depth = int(state.range(0));
  std::string path;
  for (int i = 0; i < depth; ++i) path += "/folder" + std::to_string(i);
  zkthost::Host &host = loadedHost();
  Value item = zkthost::makeFolderItem(host, path);
  Value slash = host.utf8("/");
  for (auto _ : state) {
    REALstring shown = DisplayPathZKT(AsItem(item), static_cast<REALstring>(slash.handle()));
    benchmark::DoNotOptimize(shown);
    host.ledger().release(shown);
  }
  // Seconds per path component.
  state.counters["per_component"] =
      benchmark::Counter(double(depth), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
  for (auto _ : state) benchmark::DoNotOptimize(GetVolumeSize(AsItem(item)));
}

void BM_BareStatvfs(benchmark::State &state) {
  const std::string &path = BenchFile();
  struct statvfs fs;
  for (auto _ : state) benchmark::DoNotOptimize(statvfs(path.c_str(), &fs));
}

void BM_DataForkTest(benchmark::State &state) {
  Value item = zkthost::makeFolderItem(loadedHost(), BenchFile());
  for (auto _ : state) benchmark::DoNotOptimize(FileDataForkOpenReadWrite(AsItem(item)));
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
BENCHMARK(BM_DisplayPath)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareStatvfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataForkTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenClose)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
