#include "platform/file_catalog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/cf_internal.h"
#include "platform/utf8.h"

namespace zkt::catalog {
namespace {

constexpr UInt32 kRefMark = 0x7A6B4652;  // 'zkFR'
constexpr UInt32 kFirstNodeID = 16;      // as on HFS+, the first ID of an ordinary item
constexpr int kFirstVolumeRefNum = -100;

// Where the fields sit in an FSRef's 80 bytes: the catalog's own part, then the kernel's file
// handle of the item (its type, its length, its bytes), zero where it has none.
enum : size_t {
  kMarkAt = 0,
  kNonceAt = 4,
  kVolumeAt = 12,
  kNodeAt = 16,
  kDeviceAt = 20,
  kInodeAt = 28,
  kHandleTypeAt = 36,
  kHandleLengthAt = 40,
  kHandleAt = 44
};
static_assert(kHandleAt + kHandleRoom == sizeof(FSRef), "the handle fills the record");

struct Key {
  dev_t device;
  ino_t inode;
};

// Every entry of one file, found by its device and inode (a hard link or a bind mount of it is an
// entry of its own): a flat table, probed in line, holding the first entry of each file, and the
// rest chained in the order they were made. An entry is found with a look at one slot, most
// often, rather than at a bucket, a node and a list each in an allocation of their own.
class InodeIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  InodeIndex() : slots_(kFirstRoom) {}

  // The first entry of key, kNone when it has none.
  size_t first(const Key &key) const {
    const Slot *slot = find(key);
    return slot == nullptr ? kNone : slot->first;
  }
  // The entry after `entry` of the same file, kNone after the last.
  size_t next(size_t entry) const { return next_[entry]; }

  // Adds entry, the newest of all, as the last of key's.
  void append(const Key &key, size_t entry) {
    if (next_.size() <= entry) next_.resize(entry + 1, kNone);
    next_[entry] = kNone;
    Slot *slot = find(key);
    if (slot == nullptr) {
      if ((used_ + 1) * 2 > slots_.size()) grow();
      slot = &place(key);
    }
    if (slot->first == kNone) {
      slot->first = entry;
      return;
    }
    size_t last = slot->first;
    while (next_[last] != kNone) last = next_[last];
    next_[last] = entry;
  }

  // Takes entry out of key's entries.
  void remove(const Key &key, size_t entry) {
    Slot *slot = find(key);
    if (slot == nullptr) return;
    size_t *link = &slot->first;
    while (*link != kNone && *link != entry) link = &next_[*link];
    if (*link == entry) *link = next_[entry];
  }

 private:
  static constexpr size_t kFirstRoom = 256;  // a power of two
  // A slot that has held a key keeps it, with no entries once they are all removed, so that a
  // probe never has to step over a hole.
  struct Slot {
    UInt64 device = 0;
    UInt64 inode = 0;
    size_t first = kNone;
    bool used = false;
  };

  size_t home(const Key &key) const {
    const UInt64 mixed = (static_cast<UInt64>(key.inode) ^ static_cast<UInt64>(key.device) * 0x9E3779B97F4A7C15ull) *
                         0xD6E8FEB86659FD93ull;
    return static_cast<size_t>(mixed >> 32) & (slots_.size() - 1);
  }
  const Slot *find(const Key &key) const {
    for (size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot &slot = slots_[at];
      if (!slot.used) return nullptr;
      if (slot.inode == static_cast<UInt64>(key.inode) && slot.device == static_cast<UInt64>(key.device))
        return &slot;
    }
  }
  Slot *find(const Key &key) { return const_cast<Slot *>(static_cast<const InodeIndex *>(this)->find(key)); }
  // The free slot key is to go in; the table has room.
  Slot &place(const Key &key) {
    size_t at = home(key);
    while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
    Slot &slot = slots_[at];
    slot.used = true;
    slot.device = static_cast<UInt64>(key.device);
    slot.inode = static_cast<UInt64>(key.inode);
    slot.first = kNone;
    ++used_;
    return slot;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot &slot : old)
      if (slot.used) place(Key{static_cast<dev_t>(slot.device), static_cast<ino_t>(slot.inode)}).first = slot.first;
  }

  std::vector<Slot> slots_;
  std::vector<size_t> next_;  // by entry
  size_t used_ = 0;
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
  InodeIndex byInode;
  std::vector<size_t> byNode;  // node ID kFirstNodeID + n is items[byNode[n]]
  std::unordered_map<UInt32, std::vector<size_t>> byParent;  // the entries of each folder
  std::vector<Volume> volumes;  // reference number kFirstVolumeRefNum - n
  std::unordered_map<dev_t, size_t> volumeOfDevice;
  // Counts the changes made to catalogued items (a new path, folder or kind, or the time an item
  // was last seen in its folder), so that a copy taken outside the lock can tell whether it still
  // says what the catalog says.
  std::atomic<size_t> changes{0};
};

// Never freed, so records stay resolvable during static destruction too. In line: each find asks
// for it several times, and once made it is a load and a test.
[[gnu::always_inline]] inline Catalog &TheCatalog() {
  static Catalog *const catalog = new Catalog;
  return *catalog;
}

std::atomic<bool> gHandlesEnabled{true};
// Cleared for good once the kernel refuses to open handles for want of the capability.
std::atomic<bool> gHandlesPermitted{true};

// Whether a look at an item (one that Shows it) tells by itself that it is still in the folder
// it was last seen in: it has not changed since (renaming, moving, linking and unlinking all
// change it), and it has one place only (a folder, or a file of one link), so whatever path led
// to it passed through that folder.
bool StillInFolder(const Look &look, const Item &item) {
  return look.changeSeconds == item.inFolderSeconds && look.changeNanoseconds == item.inFolderNanoseconds &&
         (S_ISDIR(look.mode) || look.links == 1);
}

bool SameHandle(const Item &a, const Item &b) {
  return a.handleLength == b.handleLength && a.handleType == b.handleType &&
         std::memcmp(a.handle.data(), b.handle.data(), a.handleLength) == 0;
}

// Whether two entries of one inode are one item: the same birth where the file system keeps
// birth times, else the same handle (whose generation number tells a reused inode).
bool SameItem(const Item &a, const Item &b) {
  if (a.hasBirth && b.hasBirth)
    return a.birthSeconds == b.birthSeconds && a.birthNanoseconds == b.birthNanoseconds;
  return SameHandle(a, b);
}

// With the lock held: the entry of key kept under exactly path, or -1.
long EntryAt(const Catalog &catalog, const Key &key, std::string_view path) {
  for (size_t index = catalog.byInode.first(key); index != InodeIndex::kNone; index = catalog.byInode.next(index)) {
    const std::string &kept = catalog.items[index].path;
    if (kept.size() == path.size() && std::memcmp(kept.data(), path.data(), path.size()) == 0)
      return static_cast<long>(index);
  }
  return -1;
}

// The kernel's handle of the item at path; none where the file system gives none or it
// does not fit the record.
void TakeHandle(const std::string &path, Item *item) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + kHandleRoom];
  auto *handle = reinterpret_cast<file_handle *>(buffer);
  handle->handle_bytes = kHandleRoom;
  int mountID;
  item->handleLength = 0;
  if (name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountID, 0) != 0) return;
  item->handleType = handle->handle_type;
  item->handleLength = static_cast<UInt8>(handle->handle_bytes);
  std::memcpy(item->handle.data(), handle->f_handle, handle->handle_bytes);
}

// The folder a file system of device is mounted on, for a descriptor to open handles under:
// the volume's root when the catalog knows it, else the process's mount table.
std::string MountPointOf(dev_t device) {
  Catalog &catalog = TheCatalog();
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto volume = catalog.volumeOfDevice.find(device);
    if (volume != catalog.volumeOfDevice.end())
      return catalog.items[catalog.volumes[volume->second].rootItem].path;
  }
  FILE *table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return {};
  std::string found;
  char line[4096];
  while (found.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned major, minor;
    char point[4096];
    if (std::sscanf(line, "%*d %*d %u:%u %*s %4095s", &major, &minor, point) == 3 &&
        makedev(major, minor) == device && std::strchr(point, '\\') == nullptr)
      found = point;
  }
  std::fclose(table);
  return found;
}

enum class Handle { Found, Gone, Unusable };

// Where the item of a handle is now: its path through /proc/self/fd. Gone when the handle is
// stale (the item was deleted, even when its inode has been reused) or leads elsewhere;
// Unusable where handles cannot be opened (switched off, or without CAP_DAC_READ_SEARCH).
Handle FollowHandle(dev_t device, ino_t inode, UInt32 type, const UInt8 *bytes, size_t length,
                    std::string *path) {
  if (length == 0 || !gHandlesEnabled || !gHandlesPermitted) return Handle::Unusable;
  const std::string mountPoint = MountPointOf(device);
  if (mountPoint.empty()) return Handle::Unusable;
  const int mountFd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mountFd < 0) return Handle::Unusable;
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + kHandleRoom];
  auto *handle = reinterpret_cast<file_handle *>(buffer);
  handle->handle_bytes = static_cast<unsigned>(length);
  handle->handle_type = static_cast<int>(type);
  std::memcpy(handle->f_handle, bytes, length);
  const int fd = open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
  const int error = errno;
  close(mountFd);
  if (fd < 0) {
    if (error == EPERM) {
      gHandlesPermitted = false;
      return Handle::Unusable;
    }
    return Handle::Gone;
  }
  char link[32], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  struct stat opened;
  const bool same = fstat(fd, &opened) == 0 && opened.st_dev == device && opened.st_ino == inode;
  const ssize_t written = same ? readlink(link, target, sizeof target) : -1;
  close(fd);
  if (written <= 0 || written >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
    return Handle::Gone;
  // An item without a name (" (deleted)"), or out of this process's sight, is not found.
  struct stat there;
  path->assign(target, static_cast<size_t>(written));
  if (lstat(path->c_str(), &there) != 0 || there.st_dev != device || there.st_ino != inode)
    return Handle::Gone;
  return Handle::Found;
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

// The items this thread found last, each with the record the catalog makes of it: a File Manager
// call that asks for an item the thread has just found (one method of script code asks for an
// item, its folder, then each again) takes the catalog's answer from here rather than locking
// the catalog, finding the entry and copying it once more. A copy stands only while the catalog
// has made no change to its items since it was taken. What is on disk is looked at every time
// all the same.
struct KeptFind {
  bool held = false;  // a copy of the catalog's entry, under ref
  size_t changes = 0;
  FSRef ref;
  Item item;
};
struct KeptFinds {
  std::array<KeptFind, 2> finds;  // an item and its folder
  size_t newest = 0;
};
// The thread's finds are reached through one word of its static storage (the initial-exec
// model), read in one instruction where a thread_local of this library would take a call of the
// dynamic linker at every use; one word, so that a process that loads the library late still has
// room for it. They are made on the thread's first find and freed when it ends.
// The model puts the library's whole thread-local block, aligned as its most aligned object (an
// Item, 64), in the static storage, and the C library places a block loaded late there only when
// its alignment is no more than the static storage's own: 64 on x86, 16 on ARM, where dlopen
// would refuse the library ("cannot allocate memory in static TLS block"). There the pointer is
// reached the general way (a TLS descriptor on arm64, __tls_get_addr on armhf).
#if defined(__x86_64__) || defined(__i386__)
thread_local KeptFinds *tFinds [[gnu::tls_model("initial-exec")]] = nullptr;
#else
thread_local KeptFinds *tFinds = nullptr;
#endif

[[gnu::noinline]] KeptFinds &NewThreadFinds() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void *finds) {
      delete static_cast<KeptFinds *>(finds);
      tFinds = nullptr;
    });
    return made;
  }();
  tFinds = new KeptFinds;
  pthread_setspecific(key, tFinds);
  return *tFinds;
}

inline KeptFinds &ThreadFinds() { return tFinds != nullptr ? *tFinds : NewThreadFinds(); }

// The room of the find this thread used least recently, now its newest, holding nothing.
KeptFind &Spare(KeptFinds &kept) {
  kept.newest ^= 1;
  KeptFind &find = kept.finds[kept.newest];
  find.held = false;
  return find;
}

// With the lock held: keeps a copy of a catalogued item and its record for this thread.
const Item *Keep(KeptFinds &kept, const Catalog &catalog, const Item &known, const FSRef &ref) {
  KeptFind &find = Spare(kept);
  find.changes = catalog.changes.load(std::memory_order_relaxed);
  find.ref = ref;
  find.item = known;
  find.held = true;
  return &find.item;
}

// Whether two records are byte for byte the same, compared a word at a time in line.
bool SameRecord(const FSRef &a, const FSRef &b) {
  static_assert(sizeof a.hidden % sizeof(UInt64) == 0, "a record is whole words");
  UInt64 differ = 0;
  for (size_t at = 0; at < sizeof a.hidden; at += sizeof(UInt64)) {
    UInt64 x, y;
    std::memcpy(&x, a.hidden + at, sizeof x);
    std::memcpy(&y, b.hidden + at, sizeof y);
    differ |= x ^ y;
  }
  return differ == 0;
}

// The copy this thread keeps of the item of a node ID on a volume (and, given a record, of that
// record); null when it keeps none that still stands.
const Item *KeptItem(KeptFinds &kept, FSVolumeRefNum vRefNum, UInt32 nodeID, const FSRef *ref = nullptr) {
  const size_t changes = TheCatalog().changes.load(std::memory_order_acquire);
  for (size_t i = 0; i < kept.finds.size(); ++i) {
    const KeptFind &find = kept.finds[i];
    if (find.held && find.changes == changes && find.item.nodeID == nodeID && find.item.vRefNum == vRefNum &&
        (ref == nullptr || SameRecord(find.ref, *ref))) {
      kept.newest = i;
      return &find.item;
    }
  }
  return nullptr;
}

// With the lock held: records that a catalogued item has changed.
void Changed(Catalog &catalog) { catalog.changes.fetch_add(1, std::memory_order_release); }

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

std::string_view Leaf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
    const std::string leaf(Leaf(trimmed));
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
  const Look look = LookAt(canonicalPath.c_str());
  if (!look.found) return StatusForErrno(look.error);
  struct stat info;
  info.st_dev = look.device;
  info.st_ino = look.inode;
  info.st_mode = look.mode;
  const Key key{info.st_dev, info.st_ino};
  Item entry;
  entry.path = canonicalPath;
  entry.isDirectory = S_ISDIR(info.st_mode);
  entry.isLink = S_ISLNK(info.st_mode);
  entry.isFile = S_ISREG(info.st_mode);
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.hasBirth = look.hasBirth;
  entry.birthSeconds = look.birthSeconds;
  entry.birthNanoseconds = look.birthNanoseconds;
  entry.inFolderSeconds = look.changeSeconds;
  entry.inFolderNanoseconds = look.changeNanoseconds;
  // Without birth times the handle is what tells a reused inode, so it is taken at once.
  if (!entry.hasBirth) TakeHandle(canonicalPath, &entry);
  Catalog &catalog = TheCatalog();
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    const long known = EntryAt(catalog, key, canonicalPath);
    if (known >= 0 && SameItem(catalog.items[static_cast<size_t>(known)], entry)) {
      const Item &kept = catalog.items[static_cast<size_t>(known)];
      // An item changed since it was seen in its folder may be in another one now, reached by
      // the same path: its place is worked out again below.
      if (kept.nodeID == fsRtDirID || StillInFolder(look, kept)) {
        *item = kept;
        return noErr;
      }
    } else if (known >= 0) {
      // The entry of a deleted item whose inode, at the same path, went to a new one: it stays
      // for the records that name it (which now find nothing) but is never met again.
      catalog.byInode.remove(key, static_cast<size_t>(known));
    }
  }

  // A new item, or one met under another path (renamed, or a second link): work out
  // its place without the lock, the folders above first.
  if (entry.hasBirth) TakeHandle(canonicalPath, &entry);
  bool mountTop = canonicalPath == "/";
  if (!mountTop) {
    struct stat above;
    if (lstat(Parent(canonicalPath).c_str(), &above) != 0) return StatusForErrno(errno);
    mountTop = above.st_dev != info.st_dev;
  }
  bool needsParent = !mountTop;
  bool secondRootMount = false;
  if (mountTop && canonicalPath != "/") {
    // A volume's root has no parent in the catalog; but a second mount point of a
    // volume already known (a bind mount) is an ordinary folder of the folder above, and so
    // is a second mount point of its root (a file bind-mounted twice) while the first still
    // shows the root.
    Item root;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(catalog.mutex);
      auto volume = catalog.volumeOfDevice.find(info.st_dev);
      known = volume != catalog.volumeOfDevice.end();
      if (known) root = catalog.items[catalog.volumes[volume->second].rootItem];
    }
    secondRootMount = known && root.inode == info.st_ino && root.path != canonicalPath && StillThere(root);
    needsParent = known && (root.inode != info.st_ino || secondRootMount);
  }
  Item parent;
  if (needsParent) {
    const OSStatus status = Enter(Parent(canonicalPath), &parent);
    if (status != noErr) return status;
  }

  std::lock_guard<std::mutex> lock(catalog.mutex);
  for (size_t index = catalog.byInode.first(key); index != InodeIndex::kNone; index = catalog.byInode.next(index)) {
    Item &known = catalog.items[index];
    // A volume's root keeps its place whatever path leads to it; an entry met again under
    // another path is the same item moved only when its old path no longer holds it (a
    // second link or mount of it stays an item of its own).
    if ((known.nodeID != fsRtDirID || secondRootMount) && known.path != canonicalPath && StillThere(known)) continue;
    // An entry of a deleted item whose inode the file system gave to this one: another item.
    if (!SameItem(known, entry)) continue;
    if (known.nodeID != fsRtDirID) {
      Changed(catalog);
      if (known.parentID != parent.nodeID) {
        std::vector<size_t> &before = catalog.byParent[known.parentID];
        const auto at = std::find(before.begin(), before.end(), index);
        if (at != before.end()) before.erase(at);
        catalog.byParent[parent.nodeID].push_back(index);
      }
      known.path = canonicalPath;
      known.parentID = parent.nodeID;
      known.inFolderSeconds = entry.inFolderSeconds;
      known.inFolderNanoseconds = entry.inFolderNanoseconds;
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
    catalog.byInode.append(key, catalog.items.size() - 1);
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
  catalog.byParent[entry.parentID].push_back(catalog.items.size() - 1);
  catalog.byInode.append(key, catalog.items.size() - 1);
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
  if (item.handleLength == 0) return;
  std::memcpy(ref->hidden + kHandleTypeAt, &item.handleType, sizeof item.handleType);
  ref->hidden[kHandleLengthAt] = item.handleLength;
  std::memcpy(ref->hidden + kHandleAt, item.handle.data(), item.handleLength);
}

OSStatus MakeRef(const std::string &canonicalPath, FSRef *ref) {
  Item item;
  const OSStatus status = Enter(canonicalPath, &item);
  if (status == noErr) MakeRef(item, ref);
  return status;
}

namespace {

// Another process's record: its node ID means nothing here, but its handle, where the kernel
// opens handles, still names the item. Checked field by field, as nothing here made it.
OSStatus FindForeign(const FSRef *ref, Item *item) {
  UInt64 device, inode;
  UInt32 handleType;
  std::memcpy(&device, ref->hidden + kDeviceAt, sizeof device);
  std::memcpy(&inode, ref->hidden + kInodeAt, sizeof inode);
  std::memcpy(&handleType, ref->hidden + kHandleTypeAt, sizeof handleType);
  const size_t handleLength = ref->hidden[kHandleLengthAt];
  if (handleLength > kHandleRoom || (handleLength == 0 && handleType != 0)) return nsvErr;
  // The bytes no field uses are zero in every record a catalog makes.
  static const UInt8 kZeros[kHandleRoom] = {};
  auto zero = [&](size_t from, size_t to) { return std::memcmp(ref->hidden + from, kZeros, to - from) == 0; };
  if (!zero(kVolumeAt + sizeof(FSVolumeRefNum), kNodeAt) || !zero(kHandleLengthAt + 1, kHandleAt) ||
      !zero(kHandleAt + handleLength, sizeof ref->hidden))
    return nsvErr;
  std::string path;
  if (FollowHandle(device, inode, handleType, ref->hidden + kHandleAt, handleLength, &path) != Handle::Found)
    return nsvErr;
  const OSStatus status = Enter(path, item);
  if (status != noErr) return status;
  return item->device == device && item->inode == inode ? noErr : nsvErr;
}

}  // namespace

OSStatus Recall(const FSRef *ref, const Item **item, bool *settled) {
  *settled = true;
  UInt32 mark;
  UInt64 nonce;
  std::memcpy(&mark, ref->hidden + kMarkAt, sizeof mark);
  std::memcpy(&nonce, ref->hidden + kNonceAt, sizeof nonce);
  if (mark != kRefMark) return nsvErr;
  Catalog &catalog = TheCatalog();
  KeptFinds &kept = ThreadFinds();
  if (nonce != catalog.nonce) {
    Item &foreign = Spare(kept).item;
    const OSStatus status = FindForeign(ref, &foreign);
    *item = &foreign;
    return status;
  }
  FSVolumeRefNum vRefNum;
  UInt32 nodeID;
  std::memcpy(&vRefNum, ref->hidden + kVolumeAt, sizeof vRefNum);
  std::memcpy(&nodeID, ref->hidden + kNodeAt, sizeof nodeID);
  const Item *found = KeptItem(kept, vRefNum, nodeID, ref);
  if (found == nullptr) {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    OSStatus status;
    const long index = IndexOfNode(catalog, vRefNum, nodeID, &status);
    if (index < 0) return nsvErr;
    // A record of this process is, byte for byte, the one the catalog makes of the item it names.
    const Item &known = catalog.items[static_cast<size_t>(index)];
    FSRef expected;
    MakeRef(known, &expected);
    if (std::memcmp(ref->hidden, expected.hidden, sizeof expected.hidden) != 0) return nsvErr;
    found = Keep(kept, catalog, known, expected);
  }
  *item = found;
  *settled = false;
  return noErr;
}

OSStatus Settle(const Item *item, bool there, const Item **found) {
  // Only a file system without birth times needs the handle to tell a reused inode.
  std::string path;
  switch (FollowHandle(item->device, item->inode, item->handleType, item->handle.data(), item->handleLength, &path)) {
    case Handle::Gone: return fnfErr;
    case Handle::Unusable:
      if (!there) return fnfErr;
      *found = item;
      return noErr;
    case Handle::Found: break;
  }
  // The item lives: where the record was made, unless it has moved since.
  if (!there) {
    Item &moved = Spare(ThreadFinds()).item;
    const OSStatus status = Enter(path, &moved);
    if (status != noErr) return status;
    item = &moved;
  }
  *found = item;
  return noErr;
}

OSStatus Find(const FSRef *ref, Item *item) {
  const Item *found;
  const OSStatus status = Find(ref, &found);
  if (status == noErr) *item = *found;
  return status;
}

void SetHandlesEnabled(bool enabled) { gHandlesEnabled = enabled; }

bool HandlesUsable() { return gHandlesEnabled && gHandlesPermitted; }

OSStatus RecallNode(FSVolumeRefNum vRefNum, UInt32 nodeID, const Item **item) {
  KeptFinds &kept = ThreadFinds();
  const Item *found = KeptItem(kept, vRefNum, nodeID);
  if (found == nullptr) {
    Catalog &catalog = TheCatalog();
    std::lock_guard<std::mutex> lock(catalog.mutex);
    OSStatus status;
    const long index = IndexOfNode(catalog, vRefNum, nodeID, &status);
    if (index < 0) return status;
    const Item &known = catalog.items[static_cast<size_t>(index)];
    FSRef ref;
    MakeRef(known, &ref);
    found = Keep(kept, catalog, known, ref);
  }
  *item = found;
  return noErr;
}

OSStatus FindNode(FSVolumeRefNum vRefNum, UInt32 nodeID, Item *item) {
  const Item *found;
  const OSStatus status = FindNode(vRefNum, nodeID, &found);
  if (status == noErr) *item = *found;
  return status;
}

namespace {

// With the lock held: the entry kept under exactly the path a look was taken at, when the look
// shows that item (not a new one in a deleted one's inode); -1 otherwise.
long KnownEntry(const Catalog &catalog, const Look &look, std::string_view path) {
  const long entry = EntryAt(catalog, Key{look.device, look.inode}, path);
  if (entry < 0 || !Shows(look, catalog.items[static_cast<size_t>(entry)])) return -1;
  return entry;
}

}  // namespace

OSStatus FindKnownPath(const char *path, Item *item) {
  const Look look = LookAt(path);
  if (!look.found) return fnfErr;
  const std::string_view given(path);
  const size_t slash = given.rfind('/');
  const std::string_view above = slash == 0 || slash == std::string_view::npos ? "/" : given.substr(0, slash);
  Catalog &catalog = TheCatalog();
  // Kept by the thread from call to call, so that the folder's path is copied into room it
  // already has rather than into an allocation of its own.
  thread_local Item parent;
  long entry;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    entry = KnownEntry(catalog, look, given);
    if (entry < 0) return fnfErr;
    const Item &known = catalog.items[static_cast<size_t>(entry)];
    *item = known;
    // A volume's root keeps its place whatever path leads to it.
    if (known.nodeID == fsRtDirID) return noErr;
    OSStatus status;
    const long index = IndexOfNode(catalog, known.vRefNum, known.parentID, &status);
    if (index < 0) return fnfErr;
    parent = catalog.items[static_cast<size_t>(index)];
  }
  // The parent ID given out must be the folder the item is in now, not one it was moved out of
  // (behind a symbolic link, or with another folder put in its place): the item tells it by
  // itself where it can, else the folder above must be the catalogued one.
  if (parent.path != above) return fnfErr;
  if (StillInFolder(look, *item)) return noErr;
  if (!StillThere(parent)) return fnfErr;
  // Seen in its folder now: the next look at the item can tell it by itself again.
  std::lock_guard<std::mutex> lock(catalog.mutex);
  Item &known = catalog.items[static_cast<size_t>(entry)];
  if (known.path == given && known.parentID == parent.nodeID && SameItem(known, *item)) {
    Changed(catalog);
    known.inFolderSeconds = look.changeSeconds;
    known.inFolderNanoseconds = look.changeNanoseconds;
  }
  return noErr;
}

OSStatus MakeRefOfLook(const char *path, const Look &look, FSRef *ref) {
  Catalog &catalog = TheCatalog();
  std::lock_guard<std::mutex> lock(catalog.mutex);
  const long entry = KnownEntry(catalog, look, path);
  if (entry < 0) return fnfErr;
  // The record is asked for again at once, by the item's own record and by its folder's.
  const Item &known = catalog.items[static_cast<size_t>(entry)];
  MakeRef(known, ref);
  Keep(ThreadFinds(), catalog, known, *ref);
  return noErr;
}

namespace {

struct Memo {
  bool held = false;
  FSSpec spec;
  Item item;
  timespec at;
};
thread_local Memo tLastLook;

// Monotonic time read without a system call where the kernel maps its clock in.
timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Takes the memo (it stands for one later call only) when it is still fresh.
bool TakeMemo(Memo *memo) {
  if (!tLastLook.held) return false;
  tLastLook.held = false;
  const timespec now = Now();
  const long long elapsed = (static_cast<long long>(now.tv_sec) - tLastLook.at.tv_sec) * 1000000000LL +
                            (now.tv_nsec - tLastLook.at.tv_nsec);
  if (elapsed < 0 || elapsed > kRecentLookNanoseconds) return false;
  *memo = std::move(tLastLook);
  return true;
}

}  // namespace

void NoteLook(const FSSpec &spec, const Item &item) {
  tLastLook.spec = spec;
  tLastLook.item = item;
  tLastLook.at = Now();
  tLastLook.held = true;
}

bool RecentLook(const FSSpec *spec, Item *item) {
  Memo memo;
  if (!TakeMemo(&memo) || std::memcmp(&memo.spec, spec, sizeof *spec) != 0) return false;
  *item = std::move(memo.item);
  return true;
}

bool RecentLookOnVolume(FSVolumeRefNum vRefNum, Item *item) {
  Memo memo;
  if (!TakeMemo(&memo) || memo.item.vRefNum != vRefNum) return false;
  *item = std::move(memo.item);
  return true;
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

constexpr size_t kSpecNameMax = kFSSpecNameMax;
constexpr size_t kSpecMarkAt = 1 + kFSSpecNameMax;  // within the name field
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

// Whether a name of an FSSpec (Mac Roman) spells an entry that exists in folder.
bool NamesAnEntry(const std::string &folder, const std::string &macRoman) {
  Str63 name;
  name[0] = static_cast<unsigned char>(macRoman.size());
  std::memcpy(name + 1, macRoman.data(), macRoman.size());
  std::string leaf;
  struct stat info;
  return LeafOfSpecName(name, &leaf) && lstat(Join(folder, leaf).c_str(), &info) == 0;
}

// A mangled name that names no existing entry of the item's folder, so that a literal name
// and a mangled one never meet: the longest prefix of the leaf that fits, shortened a
// character at a time (then without the extension) while the name is taken.
bool MangledName(const Item &item, const std::string &leaf, std::string *mangled) {
  char id[16];
  std::snprintf(id, sizeof id, "#%X", item.nodeID);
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
  std::vector<std::string> characters;
  size_t used = 0;
  for (size_t at = 0; at < base.size();) {
    const size_t length = UTF8SequenceLength(base, at);
    std::string converted;
    if (length == 0 || !MacRomanOf(base.substr(at, length), &converted)) break;
    if (used + converted.size() > room) break;
    used += converted.size();
    characters.push_back(std::move(converted));
    at += length;
  }
  const std::string folder = Parent(item.path);
  for (const std::string &ending : {extension, std::string()}) {
    for (size_t count = characters.size() + 1; count-- > 0;) {
      std::string candidate;
      for (size_t i = 0; i < count; ++i) candidate += characters[i];
      candidate += id;
      candidate += ending;
      if (!NamesAnEntry(folder, candidate)) {
        *mangled = std::move(candidate);
        return true;
      }
    }
    if (extension.empty()) break;
  }
  return false;
}

}  // namespace

bool LeafSpecName(std::string_view leaf, StringPtr name) {
  std::string bytes;
  if (!MacRomanOf(std::string(leaf), &bytes) || bytes.size() > kSpecNameMax) return false;
  name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(name + 1, bytes.data(), bytes.size());
  return true;
}

bool SpecName(const Item &item, StringPtr name) {
  const std::string leaf(Leaf(item.path));
  if (LeafSpecName(leaf, name)) return true;
  std::string bytes;
  if (!MangledName(item, leaf, &bytes)) return false;
  name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(name + 1, bytes.data(), bytes.size());
  return true;
}

bool MakeSpec(const Item &item, FSSpec *spec) {
  FSSpec made;
  std::memset(&made, 0, sizeof made);
  made.vRefNum = item.vRefNum;
  made.parID = static_cast<SInt32>(item.parentID);
  if (!SpecName(item, made.name)) return false;
  MarkSpec(&made);
  *spec = made;
  return true;
}

namespace {

UInt32 SpecMark() {
  const UInt64 nonce = TheCatalog().nonce;
  return static_cast<UInt32>(nonce ^ (nonce >> 32));
}

}  // namespace

void MarkSpec(FSSpec *spec) {
  const UInt32 mark = SpecMark();
  std::memcpy(spec->name + kSpecMarkAt, &mark, sizeof mark);
}

bool SpecMarked(const FSSpec *spec) {
  UInt32 mark;
  std::memcpy(&mark, spec->name + kSpecMarkAt, sizeof mark);
  return mark == SpecMark();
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
  if (!SpecName(candidate, expected)) return false;
  if (std::memcmp(expected, name, static_cast<size_t>(name[0]) + 1) != 0) return false;
  *item = candidate;
  return true;
}

std::string Join(const std::string &folder, const std::string &leaf) {
  return folder == "/" ? "/" + leaf : folder + "/" + leaf;
}

namespace {

// A folder no longer at the path where the catalog keeps it (moved, a link to it put in its
// place) still holds what was catalogued in it and is still where it was found: the item of the
// record's name among those, if any.
bool FoundInMovedFolder(const FSSpec *spec, Item *item) {
  std::string leaf;
  if (spec->name[0] > kSpecNameMax || !LeafOfSpecName(spec->name, &leaf)) return false;
  const UInt32 folderID = static_cast<UInt32>(spec->parID);
  std::vector<Item> candidates;
  {
    Catalog &catalog = TheCatalog();
    std::lock_guard<std::mutex> lock(catalog.mutex);
    OSStatus status;
    if (IndexOfNode(catalog, spec->vRefNum, folderID, &status) < 0) return false;  // an unknown folder
    auto entries = catalog.byParent.find(folderID);
    if (entries == catalog.byParent.end()) return false;
    for (size_t index : entries->second) {
      const Item &known = catalog.items[index];
      if (known.vRefNum == spec->vRefNum && Leaf(known.path) == leaf) candidates.push_back(known);
    }
  }
  for (Item &candidate : candidates) {
    if (!StillThere(candidate)) continue;
    *item = std::move(candidate);
    return true;
  }
  return false;
}

}  // namespace

OSStatus ResolveSpec(const FSSpec *spec, Item *item, std::string *missingPath) {
  Item parent;
  if (!SpecMarked(spec)) return nsvErr;
  const UInt32 parentID = static_cast<UInt32>(spec->parID);
  if (parentID == fsRtParID) {
    const OSStatus root = FindNode(spec->vRefNum, fsRtDirID, item);
    return root == fnfErr ? nsvErr : root;  // a root that is gone: no such volume now
  }
  // As on the Mac, a folder that is unknown, gone or no folder is dirNFErr, so that fnfErr
  // always means a missing leaf in an existing folder.
  OSStatus status = FindNode(spec->vRefNum, parentID, &parent);
  if (status == fnfErr) return FoundInMovedFolder(spec, item) ? noErr : dirNFErr;
  if (status == noErr && !parent.isDirectory) return dirNFErr;
  if (status != noErr) return status;
  if (spec->name[0] > kSpecNameMax) return bdNamErr;
  if (spec->name[0] == 0) {
    *item = parent;
    return noErr;
  }
  // A literal name always wins over a mangled one that happens to spell the same.
  std::string leaf;
  const bool literal = LeafOfSpecName(spec->name, &leaf);
  const std::string path = literal ? Join(parent.path, leaf) : std::string();
  status = literal ? Enter(path, item) : fnfErr;
  if (status != fnfErr) return status;
  if (FindMangled(spec->name, parent, item)) return noErr;
  if (!literal) return bdNamErr;
  if (missingPath != nullptr) *missingPath = path;
  return fnfErr;
}

}  // namespace zkt::catalog
