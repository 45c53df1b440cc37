// Inside the file catalog only: the index that finds a file's catalogue entries by its device and
// inode.
#ifndef ZKT_PLATFORM_INODE_INDEX_H
#define ZKT_PLATFORM_INODE_INDEX_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mac_types.h"

namespace zkt::catalog {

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

}  // namespace zkt::catalog

#endif
