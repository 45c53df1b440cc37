// A table of entries keyed by address, for the look-ups the host makes on every service call: a
// look-up is a multiplication, a shift and a probe or two, and nothing is allocated once the
// table has grown to the most entries it holds at a time. An entry is a trivially copyable record
// whose first member is `const void *key`, null in a free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace zkthost {

template <typename Entry>
class AddressTable {
  static_assert(std::is_trivially_copyable_v<Entry>);

 public:
  AddressTable() = default;
  ~AddressTable() { delete[] slots_; }
  AddressTable(const AddressTable &) = delete;
  AddressTable &operator=(const AddressTable &) = delete;

  size_t size() const { return count_; }

  // The entry of `key`, or null. Pointers to entries stay valid until the next insert or erase.
  Entry *find(const void *key) const {
    if (count_ == 0 || key == nullptr) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  // The entry of `key` (not null); when there was none (`added`), a new one, zero but for its
  // key. Null when the table cannot grow.
  Entry *insert(const void *key, bool &added) {
    added = false;
    if (Entry *found = find(key)) return found;
    if (2 * (count_ + 1) > capacity_ && !grow()) return nullptr;
    size_t i = home(key);
    while (slots_[i].key != nullptr) i = next(i);
    slots_[i] = Entry{};
    slots_[i].key = key;
    ++count_;
    added = true;
    return &slots_[i];
  }

  // Linear probing without tombstones: each entry after the freed slot, up to the next free one,
  // moves into the gap when the gap lies between its home and where it sits, so that every
  // look-up still stops at the first free slot.
  void erase(Entry *entry) {
    size_t gap = size_t(entry - slots_);
    for (size_t i = next(gap); slots_[i].key != nullptr; i = next(i)) {
      if (((i - home(slots_[i].key)) & (capacity_ - 1)) >= ((i - gap) & (capacity_ - 1))) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap] = Entry{};
    --count_;
  }

  template <typename Visit>
  void forEach(Visit visit) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != nullptr) visit(slots_[i]);
  }

 private:
  // Fibonacci hashing: the top bits of the address times the golden ratio, which spreads
  // addresses that differ only in their low bits, as records allocated one after another do.
  size_t home(const void *key) const {
    constexpr unsigned kWordBits = sizeof(uintptr_t) * 8;
    constexpr uintptr_t kGolden = sizeof(uintptr_t) == 8 ? uintptr_t(0x9E3779B97F4A7C15u) : uintptr_t(0x9E3779B9u);
    return size_t((reinterpret_cast<uintptr_t>(key) * kGolden) >> (kWordBits - bits_));
  }
  size_t next(size_t i) const { return (i + 1) & (capacity_ - 1); }

  bool grow() {
    const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    if (capacity > SIZE_MAX / 2 / sizeof(Entry)) return false;
    Entry *slots = new (std::nothrow) Entry[capacity]();
    if (slots == nullptr) return false;
    Entry *old = slots_;
    const size_t oldCapacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    bits_ = oldCapacity == 0 ? 4 : bits_ + 1;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].key == nullptr) continue;
      size_t j = home(old[i].key);
      while (slots_[j].key != nullptr) j = next(j);
      slots_[j] = old[i];
    }
    delete[] old;
    return true;
  }

  Entry *slots_ = nullptr;
  size_t capacity_ = 0;  // zero or a power of two, of which at most half the slots are taken
  unsigned bits_ = 0;    // log2 of the capacity
  size_t count_ = 0;
};

}  // namespace zkthost
