#include "platform/file_catalog.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/cf_internal.h"

namespace zkt::catalog {
namespace {

constexpr UInt32 kRefMark = 0x7A6B4652;  // 'zkFR'
constexpr UInt32 kFirstNodeID = 16;      // as on HFS+, the first ID of an ordinary item
constexpr int kFirstVolumeRefNum = -100;

// Where the fields sit in an FSRef's 80 bytes.
enum : size_t {
  kMarkAt = 0,
  kNonceAt = 4,
  kVolumeAt = 12,
  kNodeAt = 16,
  kDeviceAt = 20,
  kInodeAt = 28
};

struct Key {
  dev_t device;
  ino_t inode;
  bool operator==(const Key &other) const {
    return device == other.device && inode == other.inode;
  }
};
struct KeyHash {
  size_t operator()(const Key &key) const {
    return std::hash<UInt64>()(static_cast<UInt64>(key.device) * 0x9E3779B97F4A7C15ull ^
                               static_cast<UInt64>(key.inode));
  }
};

struct Volume {
  dev_t device;
  ino_t rootInode;
  size_t rootItem;  // index into items
};

struct Catalog {
  Catalog() {
    if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
      nonce = static_cast<UInt64>(getpid()) << 32 ^ static_cast<UInt64>(std::time(nullptr));
  }
  std::mutex mutex;
  UInt64 nonce = 0;  // tells this process's records from those of any other
  std::vector<Item> items;
  std::unordered_map<Key, size_t, KeyHash> byInode;
  std::vector<size_t> byNode;  // node ID kFirstNodeID + n is items[byNode[n]]
  std::vector<Volume> volumes;  // reference number kFirstVolumeRefNum - n
  std::unordered_map<dev_t, size_t> volumeOfDevice;
};

// Never freed, so records stay resolvable during static destruction too.
Catalog &TheCatalog() {
  static Catalog *const catalog = new Catalog;
  return *catalog;
}

bool StillThere(const Item &item) {
  struct stat info;
  return lstat(item.path.c_str(), &info) == 0 && info.st_dev == item.device &&
         info.st_ino == item.inode;
}

// With the lock held. The index of the item a volume and node ID name, or -1.
long IndexOfNode(const Catalog &catalog, FSVolumeRefNum vRefNum, UInt32 nodeID, OSStatus *status) {
  const long volume = kFirstVolumeRefNum - vRefNum;
  if (volume < 0 || volume >= static_cast<long>(catalog.volumes.size())) {
    *status = nsvErr;
    return -1;
  }
  *status = fnfErr;
  if (nodeID == fsRtDirID) return static_cast<long>(catalog.volumes[static_cast<size_t>(volume)].rootItem);
  if (nodeID < kFirstNodeID || nodeID - kFirstNodeID >= catalog.byNode.size()) return -1;
  return static_cast<long>(catalog.byNode[nodeID - kFirstNodeID]);
}

}  // namespace

OSStatus StatusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return fnfErr;
    case EACCES: return permErr;
    case ENAMETOOLONG: return bdNamErr;
    default: return ioErr;
  }
}

std::string Leaf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

Resolved Resolve(const std::string &path, bool followLeaf) {
  if (path.empty()) return {fnfErr, {}, false};
  std::string result;
  if (followLeaf) {
    char *canonical = realpath(path.c_str(), nullptr);
    if (canonical == nullptr) return {StatusForErrno(errno), {}, false};
    result = canonical;
    std::free(canonical);
  } else {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string leaf = Leaf(trimmed);
    if (leaf.empty() || leaf == "." || leaf == "..") return Resolve(trimmed, true);
    const size_t slash = trimmed.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    Resolved parent = Resolve(folder, true);
    if (parent.status != noErr) return parent;
    result = parent.path == "/" ? "/" + leaf : parent.path + "/" + leaf;
  }
  struct stat info;
  if (lstat(result.c_str(), &info) != 0) return {StatusForErrno(errno), {}, false};
  return {noErr, std::move(result), S_ISDIR(info.st_mode)};
}

OSStatus Enter(const std::string &canonicalPath, Item *item) {
  struct stat info;
  if (lstat(canonicalPath.c_str(), &info) != 0) return StatusForErrno(errno);
  const Key key{info.st_dev, info.st_ino};
  Catalog &catalog = TheCatalog();
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto found = catalog.byInode.find(key);
    if (found != catalog.byInode.end() && catalog.items[found->second].path == canonicalPath) {
      *item = catalog.items[found->second];
      return noErr;
    }
  }

  // A new item, or one met under another path (renamed, or a second link): work out
  // its place without the lock, the folders above first.
  Item entry;
  entry.path = canonicalPath;
  entry.isDirectory = S_ISDIR(info.st_mode);
  entry.isLink = S_ISLNK(info.st_mode);
  entry.isFile = S_ISREG(info.st_mode);
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  bool mountTop = canonicalPath == "/";
  if (!mountTop) {
    struct stat above;
    if (lstat(Parent(canonicalPath).c_str(), &above) != 0) return StatusForErrno(errno);
    mountTop = above.st_dev != info.st_dev;
  }
  bool needsParent = !mountTop;
  if (mountTop && canonicalPath != "/") {
    // A volume's root has no parent in the catalog; but a second mount point of a
    // volume already known (a bind mount) is an ordinary folder of the folder above.
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto volume = catalog.volumeOfDevice.find(info.st_dev);
    needsParent = volume != catalog.volumeOfDevice.end() &&
                  catalog.volumes[volume->second].rootInode != info.st_ino;
  }
  Item parent;
  if (needsParent) {
    const OSStatus status = Enter(Parent(canonicalPath), &parent);
    if (status != noErr) return status;
  }

  std::lock_guard<std::mutex> lock(catalog.mutex);
  auto found = catalog.byInode.find(key);
  if (found != catalog.byInode.end()) {
    Item &known = catalog.items[found->second];
    if (known.nodeID != fsRtDirID) {
      known.path = canonicalPath;
      known.parentID = parent.nodeID;
      known.isDirectory = entry.isDirectory;
      known.isLink = entry.isLink;
      known.isFile = entry.isFile;
    }
    *item = known;
    return noErr;
  }
  auto volume = catalog.volumeOfDevice.find(info.st_dev);
  if (volume == catalog.volumeOfDevice.end() && mountTop) {
    const size_t index = catalog.volumes.size();
    if (kFirstVolumeRefNum - static_cast<long>(index) < -32768) return tmfoErr;
    entry.vRefNum = static_cast<FSVolumeRefNum>(kFirstVolumeRefNum - static_cast<long>(index));
    entry.nodeID = fsRtDirID;
    entry.parentID = fsRtParID;
    catalog.items.push_back(entry);
    catalog.volumes.push_back({info.st_dev, info.st_ino, catalog.items.size() - 1});
    catalog.volumeOfDevice.emplace(info.st_dev, index);
    catalog.byInode.emplace(key, catalog.items.size() - 1);
    *item = entry;
    return noErr;
  }
  if (volume == catalog.volumeOfDevice.end()) return ioErr;  // the mount point was not seen
  if (catalog.byNode.size() >= 0xFFFFFFFFu - kFirstNodeID) return tmfoErr;
  entry.vRefNum = static_cast<FSVolumeRefNum>(kFirstVolumeRefNum - static_cast<long>(volume->second));
  entry.nodeID = kFirstNodeID + static_cast<UInt32>(catalog.byNode.size());
  entry.parentID = parent.nodeID;
  catalog.items.push_back(entry);
  catalog.byNode.push_back(catalog.items.size() - 1);
  catalog.byInode.emplace(key, catalog.items.size() - 1);
  *item = entry;
  return noErr;
}

void MakeRef(const Item &item, FSRef *ref) {
  std::memset(ref->hidden, 0, sizeof ref->hidden);
  const UInt64 nonce = TheCatalog().nonce;
  const UInt64 device = item.device;
  const UInt64 inode = item.inode;
  std::memcpy(ref->hidden + kMarkAt, &kRefMark, sizeof kRefMark);
  std::memcpy(ref->hidden + kNonceAt, &nonce, sizeof nonce);
  std::memcpy(ref->hidden + kVolumeAt, &item.vRefNum, sizeof item.vRefNum);
  std::memcpy(ref->hidden + kNodeAt, &item.nodeID, sizeof item.nodeID);
  std::memcpy(ref->hidden + kDeviceAt, &device, sizeof device);
  std::memcpy(ref->hidden + kInodeAt, &inode, sizeof inode);
}

OSStatus MakeRef(const std::string &canonicalPath, FSRef *ref) {
  Item item;
  const OSStatus status = Enter(canonicalPath, &item);
  if (status == noErr) MakeRef(item, ref);
  return status;
}

OSStatus Find(const FSRef *ref, Item *item) {
  UInt32 mark;
  UInt64 nonce, device, inode;
  FSVolumeRefNum vRefNum;
  UInt32 nodeID;
  std::memcpy(&mark, ref->hidden + kMarkAt, sizeof mark);
  std::memcpy(&nonce, ref->hidden + kNonceAt, sizeof nonce);
  std::memcpy(&vRefNum, ref->hidden + kVolumeAt, sizeof vRefNum);
  std::memcpy(&nodeID, ref->hidden + kNodeAt, sizeof nodeID);
  std::memcpy(&device, ref->hidden + kDeviceAt, sizeof device);
  std::memcpy(&inode, ref->hidden + kInodeAt, sizeof inode);
  Catalog &catalog = TheCatalog();
  if (mark != kRefMark || nonce != catalog.nonce) return nsvErr;
  for (size_t at = kVolumeAt + sizeof vRefNum; at < kNodeAt; ++at)
    if (ref->hidden[at] != 0) return nsvErr;
  for (size_t at = kInodeAt + sizeof inode; at < sizeof ref->hidden; ++at)
    if (ref->hidden[at] != 0) return nsvErr;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    OSStatus status;
    const long index = IndexOfNode(catalog, vRefNum, nodeID, &status);
    if (index < 0) return nsvErr;
    const Item &known = catalog.items[static_cast<size_t>(index)];
    if (known.device != device || known.inode != inode || known.vRefNum != vRefNum) return nsvErr;
    *item = known;
  }
  return StillThere(*item) ? noErr : fnfErr;
}

OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, Item *item) {
  Catalog &catalog = TheCatalog();
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    OSStatus status;
    const long index = IndexOfNode(catalog, vRefNum, nodeID, &status);
    if (index < 0) return status;
    *item = catalog.items[static_cast<size_t>(index)];
  }
  return StillThere(*item) ? noErr : fnfErr;
}

OSStatus FindKnownPath(const std::string &path, Item *item) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return fnfErr;
  Catalog &catalog = TheCatalog();
  Item parent;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto found = catalog.byInode.find(Key{info.st_dev, info.st_ino});
    if (found == catalog.byInode.end()) return fnfErr;
    const Item &known = catalog.items[found->second];
    if (known.path != path) return fnfErr;
    *item = known;
    // A volume's root keeps its place whatever path leads to it.
    if (known.nodeID == fsRtDirID) return noErr;
    OSStatus status;
    const long index = IndexOfNode(catalog, known.vRefNum, known.parentID, &status);
    if (index < 0) return fnfErr;
    parent = catalog.items[static_cast<size_t>(index)];
  }
  // The folder above must be the catalogued one, so that the parent ID given out is the
  // folder the item is in now, not one it was moved out of behind a symbolic link.
  return parent.path == Parent(path) && StillThere(parent) ? noErr : fnfErr;
}

bool VolumeRoot(FSVolumeRefNum vRefNum, std::string *rootPath) {
  Catalog &catalog = TheCatalog();
  std::lock_guard<std::mutex> lock(catalog.mutex);
  OSStatus status;
  const long index = IndexOfNode(catalog, vRefNum, fsRtDirID, &status);
  if (index < 0) return false;
  *rootPath = catalog.items[static_cast<size_t>(index)].path;
  return true;
}

namespace {

constexpr size_t kSpecNameMax = 63;
constexpr size_t kMangledExtensionMax = 16;  // dot included

bool IsASCII(const std::string &bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Mac Roman bytes of UTF-8 text that converts both ways unchanged, ':' given as '/'.
bool MacRomanOf(const std::string &utf8, std::string *macRoman) {
  std::string bytes;
  // Mac Roman's lower half is ASCII, so most names need no converter.
  if (IsASCII(utf8)) {
    bytes = utf8;
  } else {
    std::string back;
    if (!TranscodeBytes(utf8, kCFStringEncodingUTF8, kCFStringEncodingMacRoman, &bytes) ||
        !TranscodeBytes(bytes, kCFStringEncodingMacRoman, kCFStringEncodingUTF8, &back) ||
        back != utf8)
      return false;
  }
  for (char &c : bytes)
    if (c == ':') c = '/';
  *macRoman = std::move(bytes);
  return true;
}

// The length of the UTF-8 sequence at the start of text, 0 when it is not valid.
size_t SequenceLength(const std::string &text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                      : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

std::string MangledName(const std::string &leaf, UInt32 nodeID) {
  char id[16];
  std::snprintf(id, sizeof id, "#%X", nodeID);
  std::string extension;
  const size_t dot = leaf.rfind('.');
  std::string base = leaf;
  if (dot != std::string::npos && dot > 0) {
    std::string converted;
    if (leaf.size() - dot <= kMangledExtensionMax && MacRomanOf(leaf.substr(dot), &converted)) {
      extension = converted;
      base = leaf.substr(0, dot);
    }
  }
  const size_t room = kSpecNameMax - std::strlen(id) - extension.size();
  std::string prefix;
  for (size_t at = 0; at < base.size();) {
    const size_t length = SequenceLength(base, at);
    std::string converted;
    if (length == 0 || !MacRomanOf(base.substr(at, length), &converted)) break;
    if (prefix.size() + converted.size() > room) break;
    prefix += converted;
    at += length;
  }
  return prefix + id + extension;
}

}  // namespace

void SpecName(const Item &item, StringPtr name) {
  const std::string leaf = Leaf(item.path);
  std::string bytes;
  if (!MacRomanOf(leaf, &bytes) || bytes.size() > kSpecNameMax)
    bytes = MangledName(leaf, item.nodeID);
  name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(name + 1, bytes.data(), bytes.size());
}

void MakeSpec(const Item &item, FSSpec *spec) {
  std::memset(spec, 0, sizeof *spec);
  spec->vRefNum = item.vRefNum;
  spec->parID = static_cast<SInt32>(item.parentID);
  SpecName(item, spec->name);
}

bool LeafOfSpecName(ConstStr255Param name, std::string *leaf) {
  if (name == nullptr || name[0] == 0) return false;
  std::string bytes(reinterpret_cast<const char *>(name + 1), name[0]);
  if (bytes.find(':') != std::string::npos || bytes.find('\0') != std::string::npos) return false;
  if (bytes == "." || bytes == "..") return false;
  for (char &c : bytes)
    if (c == '/') c = ':';
  if (IsASCII(bytes)) {
    *leaf = std::move(bytes);
    return true;
  }
  return TranscodeBytes(bytes, kCFStringEncodingMacRoman, kCFStringEncodingUTF8, leaf);
}

bool FindMangled(ConstStr255Param name, const Item &parent, Item *item) {
  const std::string text(reinterpret_cast<const char *>(name + 1), name[0]);
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos) return false;
  size_t end = hash + 1;
  UInt64 nodeID = 0;
  while (end < text.size() && end - hash <= 8) {
    const char c = text[end];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) break;
    nodeID = nodeID * 16 + static_cast<UInt64>(digit);
    ++end;
  }
  if (end == hash + 1 || nodeID < kFirstNodeID) return false;
  Item candidate;
  if (FindNode(parent.vRefNum, static_cast<UInt32>(nodeID), &candidate) != noErr) return false;
  if (candidate.parentID != parent.nodeID || Parent(candidate.path) != parent.path) return false;
  Str63 expected;
  SpecName(candidate, expected);
  if (std::memcmp(expected, name, static_cast<size_t>(name[0]) + 1) != 0) return false;
  *item = candidate;
  return true;
}

std::string Join(const std::string &folder, const std::string &leaf) {
  return folder == "/" ? "/" + leaf : folder + "/" + leaf;
}

OSStatus ResolveSpec(const FSSpec *spec, Item *item, std::string *missingPath) {
  Item parent;
  const UInt32 parentID = static_cast<UInt32>(spec->parID);
  if (parentID == fsRtParID) {
    const OSStatus root = FindNode(spec->vRefNum, fsRtDirID, item);
    return root == fnfErr ? nsvErr : root;  // a root that is gone: no such volume now
  }
  // As on the Mac, a folder that is unknown, gone or no folder is dirNFErr, so that fnfErr
  // always means a missing leaf in an existing folder.
  OSStatus status = FindNode(spec->vRefNum, parentID, &parent);
  if (status == fnfErr || (status == noErr && !parent.isDirectory)) return dirNFErr;
  if (status != noErr) return status;
  if (spec->name[0] > 63) return bdNamErr;
  if (spec->name[0] == 0) {
    *item = parent;
    return noErr;
  }
  if (FindMangled(spec->name, parent, item)) return noErr;
  std::string leaf;
  if (!LeafOfSpecName(spec->name, &leaf)) return bdNamErr;
  const std::string path = Join(parent.path, leaf);
  status = Enter(path, item);
  if (status == fnfErr && missingPath != nullptr) *missingPath = path;
  return status;
}

}  // namespace zkt::catalog
