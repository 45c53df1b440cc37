// Any bytes as an FSSpec or FSRef record, and a name, fed to the three global methods that make
// folder items from records: a folder item with an absolute, normalised path or nil, never a
// crash, a read outside the block or a reference left behind. A record made from an item gives
// back that very item; any other gives nil or an item that exists (for an FSSpec or a folder's
// record with a name: one whose folder exists).
//
// Input layout: byte 0 chooses the method (low 2 bits: FSSpec, FSRef, FSRef and name) and a
// record to start from (the other bits: none, or one that the host made of a small tree, which
// the record bytes then change by exclusive-or); then the record's bytes, 70 or 80 of them (fewer
// make a shorter block); the rest is the name, as UTF-8 text, nil when there is none.
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/services/folder_items.h"
#include "host/host.h"
#include "platform/files.h"
#include "plugin/plugin_entry.h"

namespace {

using zkthost::Value;

struct Fixture {
  zkthost::Host host;
  std::string tree;
  std::vector<FSSpec> specs;  // of the tree's items, as the host makes them
  std::vector<FSRef> refs, folderRefs;
  // The items they were made from: "" where the host gave no record.
  std::vector<std::string> specItems, refItems, folderItems;
};

bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A name the host takes as one leaf, as it is: letters, digits and a few marks.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

Fixture &TheFixture() {
  static Fixture *fixture = [] {
    auto *f = new Fixture;
    f->host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
    std::string pattern = (std::filesystem::temp_directory_path() / "zkt-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    f->tree = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(f->tree + "/folder/inner");
    // The genuine records come from the host's services, as the plug-in reaches them.
    auto specOf = reinterpret_cast<int (*)(void *, void *)>(zkthost::Host::resolve("REALFSSpecFromFolderItem"));
    auto refOf = reinterpret_cast<int (*)(void *, void *, void *)>(zkthost::Host::resolve("REALFSRefFromFolderItem"));
    for (const char *name : {"folder/a.txt", "folder/\xE4\xB8\xAD\xE6\x96\x87.txt",
                             "folder/a name much longer than sixty-three bytes, which a mangled FSSpec.txt"})
      std::ofstream(f->tree + "/" + name) << "x";
    for (const char *name : {"", "/folder", "/folder/inner", "/folder/a.txt", "/folder/\xE4\xB8\xAD\xE6\x96\x87.txt",
                             "/folder/a name much longer than sixty-three bytes, which a mangled FSSpec.txt",
                             "/folder/missing.txt"}) {
      Value item = zkthost::makeFolderItem(f->host, f->tree + name);
      FSSpec spec{};
      FSRef ref{}, folder{};
      HFSUniStr255 leaf;
      const std::string path = f->tree + name;
      f->specItems.push_back(specOf(&spec, item.handle()) & 0xFF ? path : "");
      f->refItems.push_back(refOf(item.handle(), &ref, nullptr) & 0xFF ? path : "");
      f->folderItems.push_back(refOf(item.handle(), &folder, &leaf) & 0xFF ? path.substr(0, path.rfind('/')) : "");
      f->specs.push_back(spec);
      f->refs.push_back(ref);
      f->folderRefs.push_back(folder);
    }
    FSRef root;
    FSPathMakeRef(reinterpret_cast<const UInt8 *>("/"), &root, nullptr);
    f->refs.push_back(root);
    f->refItems.push_back("/");
    f->folderRefs.push_back(root);
    f->folderItems.push_back("/");
    f->specs.push_back(f->specs.front());
    f->specItems.push_back(f->specItems.front());
    atexit([] { std::filesystem::remove_all(TheFixture().tree); });
    return f;
  }();
  return *fixture;
}

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "folder item records fuzz: %s\n%s", what.c_str(), TheFixture().host.ledgerReport().c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Fixture &f = TheFixture();
  if (size == 0) return 0;
  const unsigned method = data[0] & 3;
  if (method == 3) return 0;
  const size_t recordSize = method == 0 ? sizeof(FSSpec) : sizeof(FSRef);
  const size_t base = data[0] >> 2;
  std::string record(recordSize, '\0');
  if (base > 0) {
    size_t i = (base - 1) % f.refs.size();
    const void *genuine = method == 0 ? static_cast<const void *>(&f.specs[i])
                          : method == 1 ? static_cast<const void *>(&f.refs[i])
                                        : static_cast<const void *>(&f.folderRefs[i]);
    memcpy(record.data(), genuine, recordSize);
  }
  std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t given = std::min(rest.size(), recordSize);
  bool changed = false;
  for (size_t i = 0; i < given; ++i) {
    record[i] = char(record[i] ^ rest[i]);
    changed = changed || rest[i] != 0;
  }
  // The item an unchanged genuine record was made from; "" for none.
  std::string made;
  if (base > 0 && !changed) {
    size_t i = (base - 1) % f.refs.size();
    made = method == 0 ? f.specItems[i] : method == 1 ? f.refItems[i] : f.folderItems[i];
  }
  // A block shorter than a record when the input runs out, so a read past it is caught.
  record.resize(base > 0 ? recordSize : given);
  rest.remove_prefix(given);
  {
    Value block = f.host.memoryBlock(record);
    auto *blockRecord = static_cast<zkthost::MemoryBlockRecord *>(block.handle());
    ASAN_POISON_MEMORY_REGION(blockRecord->data + blockRecord->size, 1);
    Value name = rest.empty() ? Value() : f.host.string(rest, 0x08000100);
    static const char *const kMethods[] = {"NewFolderItemFSSpecZKT", "NewFolderItemFSRefZKT",
                                           "NewFolderItemFSRefNameZKT"};
    std::vector<Value> args = {block};
    if (method == 2) args.push_back(name);
    zkthost::CallResult r = f.host.call(kMethods[method], args);
    ASAN_UNPOISON_MEMORY_REGION(blockRecord->data + blockRecord->size, 1);
    if (!r.ok()) Fail("the call failed: " + r.error);
    if (!r.exception.isNil()) Fail("the method raised " + r.exception.className());
    std::string path;
    if (!r.result.isNil()) {
      auto itemPath = zkthost::folderItemPath(f.host, r.result.handle());
      if (!itemPath) Fail("the result is a " + r.result.className());
      path = *itemPath;
      if (path.empty() || path[0] != '/' || zkthost::normalisedPath(path) != path)
        Fail("a folder item for '" + path + "'");
      // An FSSpec, or a folder's record with a name, may name a missing item of an existing folder.
      const bool leafMayBeMissing = method == 0 || (method == 2 && !name.isNil());
      if (!Exists(path) && !(leafMayBeMissing && Exists(std::string(zkthost::parentOf(path)))))
        Fail("a folder item for '" + path + "', which does not exist");
    }
    if (base > 0 && !changed && record.size() == recordSize) {
      std::string expected = made;
      if (method == 2 && !name.isNil() && !made.empty())
        expected = PlainName(rest) ? (made == "/" ? "" : made) + "/" + std::string(rest) : path;
      if (path != expected) Fail("the record of '" + made + "' gave '" + path + "'");
    }
  }
  if (!f.host.leaks().empty() || !f.host.faults().empty()) Fail("the ledger is not balanced");
  return 0;
}
