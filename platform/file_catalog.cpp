// The catalog's entries, volumes and node IDs, the finds of records and node IDs, the copies each
// thread keeps of its last finds, and the memo of its last look.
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
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/file_catalog_internal.h"
#include "platform/inode_index.h"
#include "platform/mount_table.h"

namespace zkt::catalog {
namespace {

constexpr UInt32 kRefMark = 0x7A6B4652;  // 'zkFR'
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

// A volume is a file system, told by the device mountinfo gives it: what stat shows differs for the
// files of an overlay (their layer's device) and of a btrfs subvolume (the subvolume's own).
struct Volume {
  dev_t fileSystem;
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
  std::unordered_map<dev_t, size_t> volumeOfFileSystem;
  // The file system behind each mount ID met, with the device stat showed through it: a mount ID
  // is reused once its mount goes, and then, but for a coincidence of both, shows another device.
  std::map<std::pair<UInt64, dev_t>, dev_t> fileSystemOfMount;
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

// Whether a look at an item (one that Shows it) tells by itself that it is still in the folder
// it was last seen in: it has not changed since (renaming, moving, linking and unlinking all
// change it), and it has one place only (a folder, or a file of one link), so whatever path led
// to it passed through that folder.
bool StillInFolder(const Look &look, const Item &item) {
  return look.changeSeconds == item.inFolderSeconds && look.changeNanoseconds == item.inFolderNanoseconds &&
         (S_ISDIR(look.mode) || look.links == 1);
}

// How long a status-change time must be past, by the clock the kernel stamps it from, before any
// later change is sure to stamp another. A file system that keeps only whole seconds (ext4 with
// 128-byte inodes) gives every time a nanosecond part of 0, and FAT's times are two seconds apart;
// one that keeps finer times gives a nanosecond part of 0 only by a one-in-a-billion chance, and
// then the longer wait is merely cautious. The finer ones step by 10 ms at the coarsest (exFAT).
constexpr SInt64 kWholeSecondsSettled = 2;
constexpr SInt64 kFineTimesSettledNanoseconds = 10000000;

// The status-change time a look saw, to be kept as the time the item was seen in its folder, or
// -1 (which no look matches) while it is too recent to tell a later change from it: within one
// step of the file system's clock a move away, a move back and a new file all stamp the same time.
// The clock is read after the look, so a change after the look is stamped at least this late.
void NoteInFolder(const Look &look, Item *item) {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const SInt64 seconds = static_cast<SInt64>(now.tv_sec) - look.changeSeconds;
  const bool settled =
      look.changeNanoseconds == 0
          ? seconds >= kWholeSecondsSettled
          : seconds * 1000000000 + (now.tv_nsec - static_cast<long>(look.changeNanoseconds)) >=
                kFineTimesSettledNanoseconds;
  item->inFolderSeconds = settled ? look.changeSeconds : -1;
  item->inFolderNanoseconds = settled ? look.changeNanoseconds : 0;
}

// The file system behind the mount a look was taken through; the device stat gave where the
// kernel names no mount or the table has none for it.
dev_t FileSystemOf(const Look &look);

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

dev_t FileSystemOf(const Look &look) {
  if (!look.hasMountId) return look.device;
  Catalog &catalog = TheCatalog();
  const std::pair<UInt64, dev_t> key(look.mountId, look.device);
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    auto known = catalog.fileSystemOfMount.find(key);
    if (known != catalog.fileSystemOfMount.end()) return known->second;
  }
  mounts::Mount mount;
  if (!mounts::MountOfId(look.mountId, &mount)) return look.device;
  std::lock_guard<std::mutex> lock(catalog.mutex);
  catalog.fileSystemOfMount.emplace(key, mount.fileSystem);
  return mount.fileSystem;
}

}  // namespace

UInt64 CatalogNonce() { return TheCatalog().nonce; }

std::vector<std::string> KnownMountPointsOf(dev_t device, FSVolumeRefNum vRefNum) {
  std::vector<std::string> points;
  Catalog &catalog = TheCatalog();
  std::lock_guard<std::mutex> lock(catalog.mutex);
  const long own = kFirstVolumeRefNum - vRefNum;
  if (vRefNum != 0 && own >= 0 && own < static_cast<long>(catalog.volumes.size()))
    points.push_back(catalog.items[catalog.volumes[static_cast<size_t>(own)].rootItem].path);
  for (const Volume &volume : catalog.volumes) {
    const Item &root = catalog.items[volume.rootItem];
    if ((root.device == device || volume.fileSystem == device) && (points.empty() || points[0] != root.path))
      points.push_back(root.path);
  }
  return points;
}

bool CataloguedIn(FSVolumeRefNum vRefNum, UInt32 folderID, std::string_view leaf, std::vector<Item> *items) {
  Catalog &catalog = TheCatalog();
  std::lock_guard<std::mutex> lock(catalog.mutex);
  OSStatus status;
  if (IndexOfNode(catalog, vRefNum, folderID, &status) < 0) return false;
  auto entries = catalog.byParent.find(folderID);
  if (entries == catalog.byParent.end()) return true;
  for (size_t index : entries->second) {
    const Item &known = catalog.items[index];
    if (known.parentVRefNum == vRefNum && Leaf(known.path) == leaf) items->push_back(known);
  }
  return true;
}

OSStatus FindMovedRoot(FSVolumeRefNum vRefNum, const Item **found) {
  Catalog &catalog = TheCatalog();
  Item root;
  dev_t fileSystem;
  size_t rootItem;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    const long volume = kFirstVolumeRefNum - vRefNum;
    if (volume < 0 || volume >= static_cast<long>(catalog.volumes.size())) return nsvErr;
    fileSystem = catalog.volumes[static_cast<size_t>(volume)].fileSystem;
    rootItem = catalog.volumes[static_cast<size_t>(volume)].rootItem;
    root = catalog.items[rootItem];
  }
  std::vector<mounts::Mount> table;
  if (!mounts::AllMounts(&table)) return fnfErr;
  for (const mounts::Mount &mount : table) {
    if (mount.fileSystem != fileSystem || mount.mountPoint.find('\\') != std::string::npos) continue;
    const Look look = LookAt(mount.mountPoint.c_str());
    if (!Shows(look, root)) continue;
    Item &moved = Spare(ThreadFinds()).item;
    {
      std::lock_guard<std::mutex> lock(catalog.mutex);
      Item &kept = catalog.items[rootItem];
      if (kept.path != mount.mountPoint) {
        Changed(catalog);
        kept.path = mount.mountPoint;
      }
      moved = kept;
    }
    *found = &moved;
    return noErr;
  }
  return fnfErr;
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
  NoteInFolder(look, &entry);
  // Without birth times the handle is what tells a reused inode, so it is taken at once.
  if (!entry.hasBirth) TakeHandle(canonicalPath.c_str(), &entry);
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
  if (entry.hasBirth) TakeHandle(canonicalPath.c_str(), &entry);
  // The top of a mount of another file system than the folder above. Told by mount and file
  // system where the kernel names the mount: an overlay's files show their layer's device, not
  // the folder's, and a btrfs subvolume shows one of its own; a bind mount of a folder of the same
  // file system is an ordinary folder.
  const dev_t fileSystem = FileSystemOf(look);
  bool mountTop = canonicalPath == "/";
  if (!mountTop) {
    const Look above = LookAt(Parent(canonicalPath).c_str());
    if (!above.found) return StatusForErrno(above.error);
    mountTop = look.hasMountId && above.hasMountId
                   ? look.mountId != above.mountId && FileSystemOf(above) != fileSystem
                   : above.device != look.device;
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
      auto volume = catalog.volumeOfFileSystem.find(fileSystem);
      known = volume != catalog.volumeOfFileSystem.end();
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
    const bool stillThere = known.path != canonicalPath && StillThere(known);
    if ((known.nodeID != fsRtDirID || secondRootMount) && stillThere) continue;
    // An entry of a deleted item whose inode the file system gave to this one: another item.
    if (!SameItem(known, entry)) continue;
    if (known.nodeID == fsRtDirID && known.path != canonicalPath && !stillThere) {
      // The mount point where the volume was first met is gone: this is where it is now.
      Changed(catalog);
      known.path = canonicalPath;
    } else if (known.nodeID != fsRtDirID) {
      Changed(catalog);
      if (known.parentID != parent.nodeID || known.parentVRefNum != parent.vRefNum) {
        std::vector<size_t> &before = catalog.byParent[known.parentID];
        const auto at = std::find(before.begin(), before.end(), index);
        if (at != before.end()) before.erase(at);
        catalog.byParent[parent.nodeID].push_back(index);
      }
      known.path = canonicalPath;
      known.parentID = parent.nodeID;
      known.parentVRefNum = parent.vRefNum;
      known.inFolderSeconds = entry.inFolderSeconds;
      known.inFolderNanoseconds = entry.inFolderNanoseconds;
      known.isDirectory = entry.isDirectory;
      known.isLink = entry.isLink;
      known.isFile = entry.isFile;
    }
    *item = known;
    return noErr;
  }
  auto volume = catalog.volumeOfFileSystem.find(fileSystem);
  if (volume == catalog.volumeOfFileSystem.end() && mountTop) {
    const size_t index = catalog.volumes.size();
    if (kFirstVolumeRefNum - static_cast<long>(index) < -32768) return tmfoErr;
    entry.vRefNum = static_cast<FSVolumeRefNum>(kFirstVolumeRefNum - static_cast<long>(index));
    entry.nodeID = fsRtDirID;
    entry.parentID = fsRtParID;
    entry.parentVRefNum = entry.vRefNum;
    catalog.items.push_back(entry);
    catalog.volumes.push_back({fileSystem, info.st_ino, catalog.items.size() - 1});
    catalog.volumeOfFileSystem.emplace(fileSystem, index);
    catalog.byInode.append(key, catalog.items.size() - 1);
    *item = entry;
    return noErr;
  }
  if (volume == catalog.volumeOfFileSystem.end()) return ioErr;  // the mount point was not seen
  if (catalog.byNode.size() >= 0xFFFFFFFFu - kFirstNodeID) return tmfoErr;
  entry.vRefNum = static_cast<FSVolumeRefNum>(kFirstVolumeRefNum - static_cast<long>(volume->second));
  entry.nodeID = kFirstNodeID + static_cast<UInt32>(catalog.byNode.size());
  entry.parentID = parent.nodeID;
  entry.parentVRefNum = parent.vRefNum;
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
  const UInt32 handleType = item.handleType;
  std::memcpy(ref->hidden + kHandleTypeAt, &handleType, sizeof handleType);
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
  if (FollowHandle(device, inode, handleType, ref->hidden + kHandleAt, handleLength, 0, &path) != Handle::Found)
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
  switch (FollowHandle(item->device, item->inode, item->handleType, item->handle.data(), item->handleLength,
                       item->vRefNum, &path)) {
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

OSStatus PlaceNow(const Item **item) {
  const Item *found = *item;
  if (found->nodeID == fsRtDirID) return noErr;
  const Item *parent;
  if (RecallNode(found->parentVRefNum, found->parentID, &parent) == noErr && parent->path == Parent(found->path) &&
      StillThere(*parent))
    return noErr;
  const std::string path = found->path;
  Item &placed = Spare(ThreadFinds()).item;
  const OSStatus status = Enter(path, &placed);
  if (status != noErr) return status;
  *item = &placed;
  return noErr;
}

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

// The handle of the item at path, taken where a look has no birth time to tell a new item in a
// deleted one's inode (then the handle's generation tells it); none otherwise.
Item HandleWithoutBirth(const char *path, const Look &look) {
  Item now;
  if (!look.hasBirth) TakeHandle(path, &now);
  return now;
}

// With the lock held: the entry kept under exactly the path a look was taken at, when the look
// shows that item (not a new one in a deleted one's inode: without birth times, the handle taken
// now is the one kept); -1 otherwise.
long KnownEntry(const Catalog &catalog, const Look &look, std::string_view path, const Item &handleNow) {
  const long entry = EntryAt(catalog, Key{look.device, look.inode}, path);
  if (entry < 0) return -1;
  const Item &known = catalog.items[static_cast<size_t>(entry)];
  if (!Shows(look, known)) return -1;
  if (!known.hasBirth && (known.handleLength != 0 || handleNow.handleLength != 0) && !SameHandle(known, handleNow))
    return -1;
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
  const Item handleNow = HandleWithoutBirth(path, look);
  long entry;
  {
    std::lock_guard<std::mutex> lock(catalog.mutex);
    entry = KnownEntry(catalog, look, given, handleNow);
    if (entry < 0) return fnfErr;
    const Item &known = catalog.items[static_cast<size_t>(entry)];
    *item = known;
    // A volume's root keeps its place whatever path leads to it.
    if (known.nodeID == fsRtDirID) return noErr;
    OSStatus status;
    const long index = IndexOfNode(catalog, known.parentVRefNum, known.parentID, &status);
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
  Item noted;
  NoteInFolder(look, &noted);
  std::lock_guard<std::mutex> lock(catalog.mutex);
  Item &known = catalog.items[static_cast<size_t>(entry)];
  if (known.path == given && known.parentID == parent.nodeID && SameItem(known, *item) &&
      (known.inFolderSeconds != noted.inFolderSeconds || known.inFolderNanoseconds != noted.inFolderNanoseconds)) {
    Changed(catalog);
    known.inFolderSeconds = noted.inFolderSeconds;
    known.inFolderNanoseconds = noted.inFolderNanoseconds;
  }
  return noErr;
}

OSStatus MakeRefOfLook(const char *path, const Look &look, FSRef *ref) {
  Catalog &catalog = TheCatalog();
  const Item handleNow = HandleWithoutBirth(path, look);
  std::lock_guard<std::mutex> lock(catalog.mutex);
  const long entry = KnownEntry(catalog, look, path, handleNow);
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

}  // namespace zkt::catalog
