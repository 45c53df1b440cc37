#include "host/handles/ledger.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/address_sanitizer.h"
#include "host/call_boundary.h"
#include "host/handles/byte_sum.h"
#include "host/registration/registry.h"
#include "host/types.h"

#if defined(ZKT_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace zkthost {
namespace {

// The text starts one byte after the storage address; placing that byte at offset 3 of the
// allocation keeps the text itself aligned for the 16- and 32-bit units of UTF-16 and UTF-32.
constexpr size_t kStorageSlack = 3;
// Zero bytes after the text, enough for a terminator of any unit width.
constexpr size_t kStorageTail = 4;

// Memory of a string's storage this large is asked to be backed by huge pages where the system
// gives them on request: a fresh one is then faulted in 2 MiB at a time instead of 4 KiB, which
// for a string of some megabytes costs less than copying its bytes instead of several times more.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugePagesFrom = 2 * kHugePage;

void preferHugePages(unsigned char *memory, size_t size) {
  if (size < kHugePagesFrom) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + size) & ~uintptr_t(kHugePage - 1);
  // Only advice: where the system has no huge pages the memory stays as it was.
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

size_t paddedDataSize(intptr_t size) { return (size_t(size) + 15) & ~size_t(15); }

// The object's size: header, guard band up to the class's instance offset, instance data padded
// to 16 bytes, guard band.
size_t objectSize(const ClassInfo *cls) { return size_t(cls->dataOffset) + paddedDataSize(cls->dataSize) + kGuardBytes; }

// Whether every byte of a band still holds the guard byte, compared a word at a time: the bands
// of every object are checked as it goes.
bool bandIntact(const unsigned char *band, size_t size) {
  constexpr uint64_t kGuardWord = uint64_t(0x0101010101010101u) * kGuardByte;
  uint64_t differs = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, band + i, 8);
    differs |= word ^ kGuardWord;
  }
  for (; i < size; ++i) differs |= band[i] ^ kGuardByte;
  return differs == 0;
}

// The guard bands of an object of class `cls` (the host's word for its class, not the record's).
bool guardsIntact(const ObjectRecord *o, const ClassInfo *cls) {
  auto *bytes = reinterpret_cast<const unsigned char *>(o);
  const size_t size = objectSize(cls);
  return bandIntact(bytes + kObjectHeaderSize, size_t(cls->dataOffset) - kObjectHeaderSize) &&
         bandIntact(bytes + size - kGuardBytes, kGuardBytes);
}

void setGuards(ObjectRecord *o, const ClassInfo *cls) {
  auto *bytes = reinterpret_cast<unsigned char *>(o);
  const size_t size = objectSize(cls);
  memset(bytes + kObjectHeaderSize, kGuardByte, size_t(cls->dataOffset) - kObjectHeaderSize);
  memset(bytes + size - kGuardBytes, kGuardByte, kGuardBytes);
}

// A block's data is followed by a zero byte and the guard band. Under the address sanitizer the
// band is unaddressable instead, so that a write into it is caught where it happens.
unsigned char *blockGuard(const BlockWords &b) { return b.data + size_t(b.size) + 1; }

void setBlockGuard(const BlockWords &b) {
  b.data[b.size] = 0;
#if defined(ZKT_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(blockGuard(b), kBlockGuardBytes);
#else
  memset(blockGuard(b), kGuardByte, kBlockGuardBytes);
#endif
}

// Whether the zero byte and the first `reach` bytes of the band are as the host left them. A
// caller may have made the zero byte unaddressable to catch a read past the data; the host must
// not be the one to trip over that, and a write there would have been reported already.
bool blockGuardIntact(const BlockWords &b, [[maybe_unused]] size_t reach) {
#if defined(ZKT_ADDRESS_SANITIZER)
  return __asan_address_is_poisoned(b.data + b.size) || b.data[b.size] == 0;
#else
  return b.data[b.size] == 0 && bandIntact(blockGuard(b), reach);
#endif
}

// Gives back the memory a record owns beside itself, as the host's words say; what it held is
// released by the caller.
void freeContents(HandleKind kind, const HandleTruth &truth) {
  switch (kind) {
    case HandleKind::String: free(truth.string.storage - kStorageSlack); return;
    case HandleKind::MemoryBlock:
#if defined(ZKT_ADDRESS_SANITIZER)
      ASAN_UNPOISON_MEMORY_REGION(blockGuard(truth.block), kBlockGuardBytes);
#endif
      free(truth.block.data);
      return;
    case HandleKind::Array: return;  // its element table is the ledger's, freed with the array
    case HandleKind::Object: return;
  }
}

std::string addressText(const void *address) {
  char text[24];
  snprintf(text, sizeof text, "%p", address);
  return text;
}

bool holdsHandles(ArrayElement type) { return isHandleType(TypeRef{elementBaseType(type), "", false}); }

// The sum of a string's length byte and text, as the host keeps them. The zero bytes after the
// text are left out: a caller may have made them unreadable to catch a read past the length,
// and the host must not be the one to trip over that.
uint64_t sumOfBytes(const StringWords &s) { return byteSum(s.storage, 1 + size_t(s.length)); }

std::string_view textOf(const StringWords &s) {
  return {reinterpret_cast<const char *>(s.storage + 1), size_t(s.length)};
}

}  // namespace

const char *kindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::String: return "string";
    case HandleKind::Object: return "object";
    case HandleKind::MemoryBlock: return "memory block";
    case HandleKind::Array: return "array";
  }
  return "handle";
}

const char *kindWithArticle(HandleKind kind) {
  switch (kind) {
    case HandleKind::String: return "a string";
    case HandleKind::Object: return "an object";
    case HandleKind::MemoryBlock: return "a memory block";
    case HandleKind::Array: return "an array";
  }
  return "a handle";
}

Ledger::Ledger() = default;

Ledger::~Ledger() {
  // Nothing of the plug-in runs any more: free what is left without calling destructors.
  tearingDown_ = true;
  builtinProps_.clear();
  heap_.forEachLive([&](void *handle, HandleKind kind) { freeContents(kind, *heap_.truthOf(handle, kind)); });
  for (auto &[array, made] : arrays_) free(made.elements);
}

// --- Making records.

StringRecord *Ledger::newString(size_t capacity, uint32_t encoding, HandleTruth *&truth) {
  const size_t size = kStorageSlack + 1 + capacity + kStorageTail;
  auto *allocation = static_cast<unsigned char *>(malloc(size));
  if (allocation == nullptr) return nullptr;
  auto *s = static_cast<StringRecord *>(heap_.allocate(HandleKind::String, sizeof(StringRecord), truth));
  if (s == nullptr) {
    free(allocation);
    return nullptr;
  }
  preferHugePages(allocation, size);
  memset(allocation, 0, kStorageSlack + 1);
  s->storage = allocation + kStorageSlack;
  s->refs = 1;
  s->encoding = encoding;
  truth->string = StringWords{s->storage, 0, s->encoding};
  return s;
}

void Ledger::sealString(StringRecord *s, HandleTruth &truth, size_t length) {
  memset(s->storage + 1 + length, 0, kStorageTail);
  s->storage[0] = static_cast<unsigned char>(length > 255 ? 255 : length);
  s->length = length;
  truth.string.length = length;
}

StringRecord *Ledger::makeString(std::string_view bytes, uint32_t encoding) {
  HandleTruth *truth;
  StringRecord *s = newString(bytes.size(), encoding, truth);
  if (s == nullptr) return nullptr;
  if (!bytes.empty()) memcpy(s->storage + 1, bytes.data(), bytes.size());
  sealString(s, *truth, bytes.size());
  return s;
}

StringRecord *Ledger::makeStringInPlace(size_t capacity, uint32_t encoding,
                                        const std::function<size_t(unsigned char *, size_t)> &fill) {
  HandleTruth *truth;
  StringRecord *s = newString(capacity, encoding, truth);
  if (s == nullptr) return nullptr;
  const size_t length = fill(s->storage + 1, capacity);
  sealString(s, *truth, length < capacity ? length : capacity);
  return s;
}

MemoryBlockRecord *Ledger::makeMemoryBlock(int32_t size) {
  // Aligned to 16 on every machine, as calloc aligns on x86 and arm64 but not on 32-bit ARM (8):
  // a plug-in may keep any value at the start of its block. The room is rounded up to the
  // alignment, as aligned_alloc asks, and zeroed, the byte after the data and the guard with it.
  constexpr size_t kBlockAlignment = 16;
  const size_t room = (size_t(size) + 1 + kBlockGuardBytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  auto *data = static_cast<unsigned char *>(aligned_alloc(kBlockAlignment, room));
  if (data == nullptr) return nullptr;
  memset(data, 0, room);
  HandleTruth *truth;
  auto *b = static_cast<MemoryBlockRecord *>(heap_.allocate(HandleKind::MemoryBlock, sizeof(MemoryBlockRecord), truth));
  if (b == nullptr) {
    free(data);
    return nullptr;
  }
  b->data = data;
  b->size = size;
  b->refs = 1;
  truth->block = BlockWords{data, size};
  setBlockGuard(truth->block);
  return b;
}

ArrayRecord *Ledger::makeArray(ArrayElement type, int32_t count) {
  int32_t capacity = count < 8 ? 8 : count;
  void *elements = calloc(size_t(capacity), fieldWidth(elementBaseType(type)));
  if (elements == nullptr) return nullptr;
  auto *a = static_cast<ArrayRecord *>(heap_.allocate(HandleKind::Array, sizeof(ArrayRecord)));
  if (a == nullptr) {
    free(elements);
    return nullptr;
  }
  a->elementType = type;
  a->capacity = capacity;
  a->elements = elements;
  a->count = count;
  a->refs = 1;
  arrays_.emplace(a, ArrayTable{type, elements, capacity});
  return a;
}

bool Ledger::arrayIntact(const ArrayRecord *a, std::string_view who) {
  auto it = arrays_.find(a);
  if (it == arrays_.end()) return false;
  const ArrayTable &made = it->second;
  if (a->elementType != made.type || a->elements != made.elements || a->capacity != made.capacity) {
    fault(std::string(who) + ": the element table of an array was overwritten");
    return false;
  }
  if (a->count < 0 || a->count > made.capacity) {
    fault(std::string(who) + ": the count of an array was overwritten with " + std::to_string(a->count) +
          ", beyond its capacity of " + std::to_string(made.capacity));
    return false;
  }
  return true;
}

bool Ledger::growArray(ArrayRecord *a) {
  ArrayTable &made = arrays_.at(a);
  if (made.capacity == INT32_MAX) return false;
  const int32_t capacity = made.capacity > INT32_MAX / 2 ? INT32_MAX : made.capacity * 2;
  const size_t width = fieldWidth(elementBaseType(made.type));
  if (size_t(capacity) > SIZE_MAX / width) return false;
  void *grown = realloc(made.elements, size_t(capacity) * width);
  if (grown == nullptr) return false;
  memset(static_cast<unsigned char *>(grown) + size_t(made.capacity) * width, 0,
         size_t(capacity - made.capacity) * width);
  made.elements = a->elements = grown;
  made.capacity = a->capacity = capacity;
  return true;
}

ObjectRecord *Ledger::makeObject(ClassInfo *cls) {
  HandleTruth *truth;
  auto *o = static_cast<ObjectRecord *>(heap_.allocate(HandleKind::Object, objectSize(cls), truth));
  if (o == nullptr) return nullptr;
  setGuards(o, cls);
  o->refs = 1;
  o->cls = cls;
  truth->object.cls = cls;
  try {
    for (const ClassInfo *c = cls; c != nullptr; c = c->super) {
      if (!c->builtin) continue;
      for (const PropertyInfo &p : c->properties) {
        Value initial = p.type == BaseType::String ? Value() : Value::integer(0);
        builtinProps_[o].emplace(foldCase(p.name), initial);
      }
    }
  } catch (...) {
    // Memory ran out half-way: no object was made, and none stays behind as a leak.
    builtinProps_.erase(o);
    heap_.release(o);
    throw;
  }
  if (cls->constructor != nullptr) {
    constructing_.push_back(o);
    bool returned;
    {
      CallBoundary boundary(*this, "the constructor of class", cls->name);
      returned = boundary.run([&] { reinterpret_cast<void (*)(void *)>(cls->constructor)(o); });
    }
    constructing_.pop_back();
    touch(o);
    checkTouched();
    if (!returned && o->refs > 0) {
      // What the constructor left is no object to hand out: it goes as its last release would
      // take it, destructor and all.
      o->refs = 1;
      release(o);
      return nullptr;
    }
    if (o->refs == 0) {
      // Released by its own constructor: the object is destroyed now, as the last release would
      // have done, and nobody gets it.
      o->refs = 1;
      release(o);
      return nullptr;
    }
  }
  return o;
}

// --- References.

void Ledger::retain(void *handle) {
  if (!kindOf(handle)) {
    fault("retain of a handle that is not alive");
    return;
  }
  ++static_cast<uintptr_t *>(handle)[0];
}

void Ledger::release(void *handle) {
  if (tearingDown_ || handle == nullptr) return;
  auto kind = kindOf(handle);
  if (!kind) {
    fault("release of a handle that is not alive");
    return;
  }
  releaseLive(handle, *kind);
}

void Ledger::releaseLive(void *handle, HandleKind kind) {
  uintptr_t &refs = static_cast<uintptr_t *>(handle)[0];
  if (refs == 0) {
    fault("release of a handle that is being destroyed");
    return;
  }
  if (--refs > 0) return;
  if (kind == HandleKind::Object && beingConstructed(handle)) {
    // Destroyed now, the object would be handed out by makeObject all the same; it goes once its
    // constructor has returned.
    fault("object of class " + objectWords(handle)->cls->name + " was released by its own constructor");
    return;
  }
  if (kind == HandleKind::Object && beingDestroyed(handle)) {
    // The destructor gave up the reference the host holds for it: the object is already on its
    // way out, and destroying it again would run the destructor inside itself.
    fault("object of class " + objectWords(handle)->cls->name + " was released by its own destructor");
    return;
  }
  destroy(handle, kind);
}

bool Ledger::beingDestroyed(const void *handle) const {
  for (const void *h : destroying_)
    if (h == handle) return true;
  return false;
}

bool Ledger::beingConstructed(const void *handle) const {
  for (const void *h : constructing_)
    if (h == handle) return true;
  return false;
}

// Strings and memory blocks, made on almost every call, go with no more than their own memory;
// arrays and objects release what they held once they are gone.
void Ledger::destroy(void *handle, HandleKind kind) {
  switch (kind) {
    case HandleKind::String:
      if (Lent *lent = lent_.find(stringWords(handle)->storage + 1)) {
        checkLent(*lent);
        // Every loan holds a reference, so a string goes with loans outstanding only when the
        // plug-in gave up a reference it did not own. The loans end here: disposing of their
        // records later finds none.
        if (lent->loans > 0)
          fault("a string was destroyed while " + std::to_string(lent->loans) +
                " string-data records still held it: the plug-in gave up a reference it did not own");
        lent_.erase(lent);
      }
      break;
    case HandleKind::MemoryBlock: checkBlockGuard(*blockWords(handle), kBlockGuardBytes); break;
    case HandleKind::Array: return destroyArray(static_cast<ArrayRecord *>(handle));
    case HandleKind::Object: return destroyObject(static_cast<ObjectRecord *>(handle));
  }
  freeContents(kind, *heap_.truthOf(handle, kind));
  heap_.release(handle);
}

void Ledger::destroyArray(ArrayRecord *a) {
  // What the ledger made the array with, not what the record says now: a plug-in may have
  // written over the record. Slots past the count are zero, so a count that cannot be trusted
  // gives way to every slot of the table.
  const int32_t count = arrayIntact(a, "destroying an array") ? a->count : arrays_.at(a).capacity;
  auto node = arrays_.extract(a);
  const ArrayTable &made = node.mapped();
  std::vector<void *> held;
  if (holdsHandles(made.type))
    for (int32_t i = 0; i < count; ++i)
      if (void *e = static_cast<void **>(made.elements)[i]) held.push_back(e);
  free(made.elements);
  heap_.release(a);
  // What the array held goes last, once the array itself is gone.
  for (void *e : held) release(e);
}

void Ledger::destroyObject(ObjectRecord *o) {
  const ClassInfo *cls = objectWords(o)->cls;
  if (cls->destructor != nullptr) {
    // The destructor sees a live object with one reference, the host's own, so that a lock and
    // unlock inside it leave the object as it was; what it keeps beyond that reference is a fault.
    o->refs = 1;
    destroying_.push_back(o);
    {
      CallBoundary boundary(*this, "the destructor of class", cls->name);
      boundary.run([&] { reinterpret_cast<void (*)(void *)>(cls->destructor)(o); });
    }
    destroying_.pop_back();
    objectWords(o);  // a class word the destructor changed is found before the record goes
    if (o->refs > 1) fault("object of class " + cls->name + " was retained by its own destructor");
    o->refs = 0;
  }
  if (!guardsIntact(o, cls)) fault("object of class " + cls->name + ": memory outside its instance data was written");
  std::optional<PropertyBag> props;
  if (auto node = builtinProps_.extract(o)) props = std::move(node.mapped());
  heap_.release(o);
  // Its properties go last, once the object itself is gone.
}

PropertyBag &Ledger::builtinProperties(ObjectRecord *object) { return builtinProps_[object]; }

// --- The host's own words.

const StringWords *Ledger::stringWords(const void *handle) {
  HandleTruth *truth = heap_.truthOf(handle, HandleKind::String);
  if (truth == nullptr) return nullptr;
  auto *s = static_cast<StringRecord *>(const_cast<void *>(handle));
  const StringWords &w = truth->string;
  if (s->storage != w.storage || s->length != w.length || s->encoding != w.encoding) [[unlikely]]
    restoreString(s, w);
  return &w;
}

const BlockWords *Ledger::blockWords(const void *handle) {
  HandleTruth *truth = heap_.truthOf(handle, HandleKind::MemoryBlock);
  if (truth == nullptr) return nullptr;
  auto *b = static_cast<MemoryBlockRecord *>(const_cast<void *>(handle));
  const BlockWords &w = truth->block;
  if (b->data != w.data || b->size != w.size) [[unlikely]] restoreBlock(b, w);
  return &w;
}

const ObjectWords *Ledger::objectWords(const void *handle) {
  HandleTruth *truth = heap_.truthOf(handle, HandleKind::Object);
  if (truth == nullptr) return nullptr;
  auto *o = static_cast<ObjectRecord *>(const_cast<void *>(handle));
  const ObjectWords &w = truth->object;
  bool same = o->cls == w.cls;
  if (w.hostWordNames != nullptr) {
    uintptr_t words[2];
    memcpy(words, reinterpret_cast<const unsigned char *>(o) + w.cls->dataOffset, sizeof words);
    same = same && words[0] == w.hostWords[0] && words[1] == w.hostWords[1];
  }
  if (!same) [[unlikely]] restoreObject(o, w);
  return &w;
}

bool Ledger::verified(const void *handle, HandleKind kind) {
  switch (kind) {
    case HandleKind::String: return stringWords(handle) != nullptr;
    case HandleKind::MemoryBlock: return blockWords(handle) != nullptr;
    case HandleKind::Object: return objectWords(handle) != nullptr;
    case HandleKind::Array: return isLive(handle, kind);
  }
  return false;
}

void Ledger::restoreString(StringRecord *s, const StringWords &w) {
  if (s->storage != w.storage)
    fault("string record changed: storage address " + addressText(w.storage) + " became " + addressText(s->storage));
  if (s->length != w.length)
    fault("string record changed: length " + std::to_string(w.length) + " became " + std::to_string(s->length));
  if (s->encoding != w.encoding)
    fault("string record changed: encoding " + std::to_string(w.encoding) + " became " + std::to_string(s->encoding));
  s->storage = w.storage;
  s->length = w.length;
  s->encoding = w.encoding;
}

void Ledger::restoreBlock(MemoryBlockRecord *b, const BlockWords &w) {
  if (b->data != w.data)
    fault("memory block record changed: data address " + addressText(w.data) + " became " + addressText(b->data));
  if (b->size != w.size)
    fault("memory block record changed: size " + std::to_string(w.size) + " became " + std::to_string(b->size));
  b->data = w.data;
  b->size = w.size;
}

void Ledger::restoreObject(ObjectRecord *o, const ObjectWords &w) {
  if (o->cls != w.cls)
    fault("object record changed: class " + w.cls->name + " became " + addressText(o->cls));
  o->cls = w.cls;
  if (w.hostWordNames == nullptr) return;
  unsigned char *at = reinterpret_cast<unsigned char *>(o) + w.cls->dataOffset;
  uintptr_t words[2];
  memcpy(words, at, sizeof words);
  for (int i = 0; i < 2; ++i)
    if (words[i] != w.hostWords[i])
      fault(w.cls->name + " record changed: " + w.hostWordNames[i] + " " + std::to_string(w.hostWords[i]) + " became " +
            std::to_string(words[i]));
  memcpy(at, w.hostWords, sizeof words);
}

void Ledger::setEncoding(StringRecord *s, uint32_t encoding) {
  if (HandleTruth *truth = heap_.truthOf(s, HandleKind::String)) truth->string.encoding = encoding;
  s->encoding = encoding;
}

void Ledger::keepHostWords(ObjectRecord *o, const char *const *names, uintptr_t first, uintptr_t second) {
  HandleTruth *truth = heap_.truthOf(o, HandleKind::Object);
  if (truth == nullptr) return;
  ObjectWords &w = truth->object;
  w.hostWordNames = names;
  w.hostWords[0] = first;
  w.hostWords[1] = second;
  memcpy(reinterpret_cast<unsigned char *>(o) + w.cls->dataOffset, w.hostWords, sizeof w.hostWords);
}

// --- Guard bands.

void Ledger::checkBlockGuard(const BlockWords &b, size_t reach) {
  if (blockGuardIntact(b, reach)) return;
  fault("memory block of " + std::to_string(b.size) + " bytes: the bytes after its data were written");
  setBlockGuard(b);  // reported once
}

void Ledger::checkObjectGuards(ObjectRecord *o, const ClassInfo *cls) {
  if (guardsIntact(o, cls)) return;
  fault("object of class " + cls->name + ": memory outside its instance data was written");
  setGuards(o, cls);  // reported once
}

void Ledger::checkTouched() {
  for (const void *handle : touched_) {
    if (const BlockWords *b = blockWords(handle))
      checkBlockGuard(*b, kBlockGuardNearBytes);
    else if (const ObjectWords *o = objectWords(handle))
      checkObjectGuards(static_cast<ObjectRecord *>(const_cast<void *>(handle)), o->cls);
  }
  // A call inside another (a constructor that a method's service call ran) leaves the list to
  // the outer call, which may still write what it was given.
  if (!CallBoundary::insideRegisteredFunction()) touched_.clear();
}

// --- Strings lent for reading.

Ledger::Lent *Ledger::lend(StringRecord *s, const char *service) {
  // The host never changes a string's bytes, so the sum taken when a string is first lent holds
  // for every later lending: reading them again would only add a pass over every lent string on
  // every call, and a write is still found when the string is destroyed or the records checked.
  bool added;
  const StringWords &words = *stringWords(s);
  Lent *lent = lent_.insert(words.storage + 1, added);
  if (lent != nullptr && added) *lent = Lent{words.storage + 1, s, 0, sumOfBytes(words), service};
  return lent;
}

bool Ledger::lendStringData(StringRecord *holder, const char *service) {
  Lent *lent = lend(holder, service);
  if (lent == nullptr) return false;
  ++lent->loans;
  return true;
}

bool Ledger::returnStringData(const void *data) {
  Lent *lent = lent_.find(data);
  if (lent == nullptr || lent->loans == 0) return false;
  --lent->loans;
  // A string with loans outstanding is alive (its destruction ends them), so it needs no second
  // look-up; the release may destroy it, and with it this entry.
  releaseLive(lent->string, HandleKind::String);
  return true;
}

void Ledger::lendForReading(StringRecord *s, const char *service) {
  if (lend(s, service) == nullptr) fault(std::string(service) + ": no memory left to keep track of a string lent for reading");
}

void Ledger::checkLent(Lent &lent) {
  const StringWords &s = *stringWords(lent.string);
  uint64_t now = sumOfBytes(s);
  if (now == lent.sum) return;
  fault(std::string("a string lent for reading through ") + lent.service + " was written by the plug-in: now \"" +
        std::string(textOf(s)) + "\"");
  lent.sum = now;  // reported once
}

void Ledger::checkLentStrings() {
  lent_.forEach([&](Lent &lent) { checkLent(lent); });
}

// --- Findings.

std::vector<LiveHandle> Ledger::leaks() const {
  std::vector<LiveHandle> out;
  heap_.forEachLive([&](void *handle, HandleKind kind) {
    LiveHandle l{kind, handle, static_cast<const uintptr_t *>(handle)[0], kindName(kind)};
    // What the host keeps of the record, not what the record says now.
    const HandleTruth &truth = *heap_.truthOf(handle, kind);
    if (kind == HandleKind::String)
      l.description += " \"" + std::string(textOf(truth.string)) + "\"";
    else if (kind == HandleKind::Object)
      l.description += " of class " + truth.object.cls->name;
    out.push_back(std::move(l));
  });
  return out;
}

void Ledger::fault(std::string message) {
  std::lock_guard lock(faultsLock_);
  faults_.push_back(std::move(message));
}

std::vector<std::string> Ledger::faults() const {
  std::lock_guard lock(faultsLock_);
  return faults_;
}

void Ledger::clearFaults() {
  std::lock_guard lock(faultsLock_);
  faults_.clear();
}

std::string Ledger::report() const {
  std::string out;
  for (const LiveHandle &l : leaks())
    out += "leaked: " + l.description + " (" + std::to_string(l.refs) + " references)\n";
  for (const std::string &f : faults()) out += "fault: " + f + "\n";
  return out;
}

}  // namespace zkthost
