#include "host/handles/ledger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/call_boundary.h"
#include "host/registration/registry.h"
#include "host/types.h"

namespace zkthost {
namespace {

// The text starts one byte after the storage address; placing that byte at offset 3 of the
// allocation keeps the text itself aligned for the 16- and 32-bit units of UTF-16 and UTF-32.
constexpr size_t kStorageSlack = 3;
// Zero bytes after the text, enough for a terminator of any unit width.
constexpr size_t kStorageTail = 4;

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

bool guardsIntact(const ObjectRecord *o) {
  auto *bytes = reinterpret_cast<const unsigned char *>(o);
  const size_t size = objectSize(o->cls);
  return bandIntact(bytes + kObjectHeaderSize, size_t(o->cls->dataOffset) - kObjectHeaderSize) &&
         bandIntact(bytes + size - kGuardBytes, kGuardBytes);
}

// Gives back the memory a record owns beside itself; what it held is released by the caller.
void freeContents(void *handle, HandleKind kind) {
  switch (kind) {
    case HandleKind::String: free(static_cast<StringRecord *>(handle)->storage - kStorageSlack); return;
    case HandleKind::MemoryBlock: free(static_cast<MemoryBlockRecord *>(handle)->data); return;
    case HandleKind::Array: return;  // its element table is the ledger's, freed with the array
    case HandleKind::Object: return;
  }
}

bool holdsHandles(ArrayElement type) { return isHandleType(TypeRef{elementBaseType(type), "", false}); }

// FNV-1a over a string's length byte and text. The zero bytes after the text are left out: a
// caller may have made them unreadable to catch a read past the length, and the host must not be
// the one to trip over that.
uint64_t sumOfBytes(const StringRecord *s) {
  uint64_t sum = 0xcbf29ce484222325u;
  for (size_t i = 0; i < 1 + size_t(s->length); ++i) sum = (sum ^ s->storage[i]) * 0x100000001b3u;
  return sum;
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
  heap_.forEachLive([](void *handle, HandleKind kind) { freeContents(handle, kind); });
  for (auto &[array, made] : arrays_) free(made.elements);
}

// --- Making records.

StringRecord *Ledger::makeString(std::string_view bytes, uint32_t encoding) {
  auto *allocation = static_cast<unsigned char *>(malloc(kStorageSlack + 1 + bytes.size() + kStorageTail));
  if (allocation == nullptr) return nullptr;
  auto *s = static_cast<StringRecord *>(heap_.allocate(HandleKind::String, sizeof(StringRecord)));
  if (s == nullptr) {
    free(allocation);
    return nullptr;
  }
  memset(allocation, 0, kStorageSlack + 1);
  s->storage = allocation + kStorageSlack;
  if (!bytes.empty()) memcpy(s->storage + 1, bytes.data(), bytes.size());
  memset(s->storage + 1 + bytes.size(), 0, kStorageTail);
  s->storage[0] = static_cast<unsigned char>(bytes.size() > 255 ? 255 : bytes.size());
  s->refs = 1;
  s->encoding = encoding;
  s->length = bytes.size();
  return s;
}

MemoryBlockRecord *Ledger::makeMemoryBlock(int32_t size) {
  auto *data = static_cast<unsigned char *>(calloc(size_t(size) + 1, 1));
  if (data == nullptr) return nullptr;
  auto *b = static_cast<MemoryBlockRecord *>(heap_.allocate(HandleKind::MemoryBlock, sizeof(MemoryBlockRecord)));
  if (b == nullptr) {
    free(data);
    return nullptr;
  }
  b->data = data;
  b->size = size;
  b->refs = 1;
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
  size_t size = objectSize(cls);
  auto *bytes = static_cast<unsigned char *>(heap_.allocate(HandleKind::Object, size));
  if (bytes == nullptr) return nullptr;
  memset(bytes + kObjectHeaderSize, kGuardByte, size_t(cls->dataOffset) - kObjectHeaderSize);
  memset(bytes + size - kGuardBytes, kGuardByte, kGuardBytes);
  auto *o = reinterpret_cast<ObjectRecord *>(bytes);
  o->refs = 1;
  o->cls = cls;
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
    fault("object of class " + static_cast<ObjectRecord *>(handle)->cls->name + " was released by its own constructor");
    return;
  }
  if (kind == HandleKind::Object && beingDestroyed(handle)) {
    // The destructor gave up the reference the host holds for it: the object is already on its
    // way out, and destroying it again would run the destructor inside itself.
    fault("object of class " + static_cast<ObjectRecord *>(handle)->cls->name + " was released by its own destructor");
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
      if (Lent *lent = lent_.find(static_cast<StringRecord *>(handle)->storage + 1)) {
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
    case HandleKind::MemoryBlock: break;
    case HandleKind::Array: return destroyArray(static_cast<ArrayRecord *>(handle));
    case HandleKind::Object: return destroyObject(static_cast<ObjectRecord *>(handle));
  }
  freeContents(handle, kind);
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
  if (o->cls->destructor != nullptr) {
    // The destructor sees a live object with one reference, the host's own, so that a lock and
    // unlock inside it leave the object as it was; what it keeps beyond that reference is a fault.
    o->refs = 1;
    destroying_.push_back(o);
    {
      CallBoundary boundary(*this, "the destructor of class", o->cls->name);
      boundary.run([&] { reinterpret_cast<void (*)(void *)>(o->cls->destructor)(o); });
    }
    destroying_.pop_back();
    if (o->refs > 1) fault("object of class " + o->cls->name + " was retained by its own destructor");
    o->refs = 0;
  }
  if (!guardsIntact(o)) fault("object of class " + o->cls->name + ": memory outside its instance data was written");
  std::optional<PropertyBag> props;
  if (auto node = builtinProps_.extract(o)) props = std::move(node.mapped());
  heap_.release(o);
  // Its properties go last, once the object itself is gone.
}

PropertyBag &Ledger::builtinProperties(ObjectRecord *object) { return builtinProps_[object]; }

// --- Strings lent for reading.

Ledger::Lent *Ledger::lend(StringRecord *s, const char *service) {
  // The host never changes a string's bytes, so the sum taken when a string is first lent holds
  // for every later lending: reading them again would only add a pass over every lent string on
  // every call, and a write is still found when the string is destroyed or the records checked.
  bool added;
  Lent *lent = lent_.insert(s->storage + 1, added);
  if (lent != nullptr && added) *lent = Lent{s->storage + 1, s, 0, sumOfBytes(s), service};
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
  const StringRecord *s = lent.string;
  uint64_t now = sumOfBytes(s);
  if (now == lent.sum) return;
  fault(std::string("a string lent for reading through ") + lent.service + " was written by the plug-in: now \"" +
        std::string(reinterpret_cast<const char *>(s->storage + 1), s->length) + "\"");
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
    if (kind == HandleKind::String) {
      auto *s = static_cast<const StringRecord *>(handle);
      l.description += " \"" + std::string(reinterpret_cast<const char *>(s->storage + 1), s->length) + "\"";
    } else if (kind == HandleKind::Object) {
      l.description += " of class " + static_cast<const ObjectRecord *>(handle)->cls->name;
    }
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
