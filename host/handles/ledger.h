// The reference ledger: every record the host makes (strings, memory blocks, arrays, objects)
// lives on its record heap with a reference count. The ledger retains, releases and destroys
// them, calls an object's constructor and destructor, keeps the words the host relies on in its
// own memory (the record the plug-in sees is a view of them), keeps the guard bands after a
// block's data and around instance data, and reports what is left alive (leaks) and every misuse
// it saw (faults).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/address_table.h"
#include "host/handles/handle_heap.h"
#include "host/handles/handle_records.h"
#include "host/value.h"

namespace zkthost {

struct ClassInfo;

// A handle that is still alive.
struct LiveHandle {
  HandleKind kind;
  void *handle;
  uintptr_t refs;
  std::string description;
};

// The properties of an object of one of the host's own classes, by lower-case name.
using PropertyBag = std::map<std::string, Value, std::less<>>;

class Ledger {
 public:
  Ledger();
  ~Ledger();
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  // --- Making records; each comes with one reference for the caller, or is null when memory
  // runs out.
  StringRecord *makeString(std::string_view bytes, uint32_t encoding);
  // A string whose text `fill` writes in place: given where the text goes and room for
  // `capacity` bytes, it answers how many it wrote (no more than capacity), the string's length.
  // Saves the copy of a text that would be read into memory of its own first (a file).
  StringRecord *makeStringInPlace(size_t capacity, uint32_t encoding,
                                  const std::function<size_t(unsigned char *, size_t)> &fill);
  MemoryBlockRecord *makeMemoryBlock(int32_t size);
  ArrayRecord *makeArray(ArrayElement type, int32_t count);
  // Zero-filled instance data between guard bands; the class's constructor has run. Null, and a
  // fault, when the constructor gave up the object's only reference or a C++ exception left it.
  ObjectRecord *makeObject(ClassInfo *cls);

  // --- References.
  void retain(void *handle);
  // The last release destroys the record and then releases what it held.
  void release(void *handle);
  // The kind of a live handle, or nothing for nil, a dead or a foreign address.
  std::optional<HandleKind> kindOf(const void *handle) const { return heap_.kindOf(handle); }
  bool isLive(const void *handle, HandleKind kind) const {
    auto k = kindOf(handle);
    return k && *k == kind;
  }

  // --- The host's own truth of its records. Each gives the words of a live record of its kind
  // after comparing them with the record the plug-in sees: a word that no service changed is a
  // fault naming the record and the word ("memory block record changed: size 4 became
  // 2147483647"), the record is put back as the host keeps it, and the host goes on from its
  // own words. Null for nil and for a handle that is not a live one of that kind. The cost is a
  // look-up as cheap as kindOf and two or three comparisons.
  const StringWords *stringWords(const void *handle);
  const BlockWords *blockWords(const void *handle);
  const ObjectWords *objectWords(const void *handle);
  // The same check for a handle of any kind but an array (whose check is arrayIntact): whether
  // it is a live one of `kind`, its record put back where it had changed.
  bool verified(const void *handle, HandleKind kind);
  // What services change in a record, changed in the record and in the host's words alike.
  void setEncoding(StringRecord *s, uint32_t encoding);
  // The two words a class of the host's own keeps at the start of an object's instance data,
  // named for the faults of a change (`names` lives as long as the ledger).
  void keepHostWords(ObjectRecord *o, const char *const *names, uintptr_t first, uintptr_t second);

  // --- Guard bands. A record the plug-in could write during the call now running (a block whose
  // data address it was given, an object it was given or that was made) is touched; when the
  // call returns, the guard bands of every touched record are checked, and an overwritten band
  // is a fault, put back. The cost follows what the call touched, not what is alive.
  void touch(const void *handle) { touched_.push_back(handle); }
  void checkTouched();

  // Whether an array record still has the element table, element type and capacity the ledger
  // made it with and a count within that capacity; a fault naming `who` when not. A plug-in can
  // write over the record, so nothing reads its elements before asking.
  bool arrayIntact(const ArrayRecord *a, std::string_view who);
  // Doubles the element table of an intact array (at least 8 slots, at most INT32_MAX), the new
  // slots zero; false when it cannot grow.
  bool growArray(ArrayRecord *a);

  // The properties of a host-class object, which live beside it for as long as it does.
  PropertyBag &builtinProperties(ObjectRecord *object);

  // --- Strings lent to the plug-in for reading. Their bytes are summed when a string is first
  // lent, and a change is a fault found when the string is destroyed or checked at the end.
  // A string-data record the host filled (by `service`) now points at the text of `holder`, and
  // holds the reference to it that the caller hands over. False, with the reference still the
  // caller's, when the ledger has no room to keep the loan.
  bool lendStringData(StringRecord *holder, const char *service);
  // Ends the loan of a string-data record whose text is at `data`, giving up its reference; false,
  // with nothing released, when no loan of that text is outstanding (a record the host did not
  // fill, or one disposed of twice).
  bool returnStringData(const void *data);
  // A string whose bytes the plug-in was given to read by `service`, holding no reference for it.
  void lendForReading(StringRecord *s, const char *service);
  // Every string lent for reading and still alive whose bytes changed is a fault.
  void checkLentStrings();

  // --- What the ledger found.
  // Live handles. A balanced test ends with none.
  std::vector<LiveHandle> leaks() const;
  // Releases of dead handles, uses of handles that are not live, overwritten guard bands. Faults
  // may be reported from any thread (a plug-in's stray thread among them); the rest of the ledger
  // belongs to the host's thread.
  std::vector<std::string> faults() const;
  void fault(std::string message);
  void clearFaults();
  // Leaks and faults, one line each; empty when the ledger balances.
  std::string report() const;

 private:
  // A string record with storage for `capacity` bytes of text, its text not yet written, and
  // the host's words of it; sealString gives both its length and the zero bytes after the text.
  StringRecord *newString(size_t capacity, uint32_t encoding, HandleTruth *&truth);
  void sealString(StringRecord *s, HandleTruth &truth, size_t length);
  void destroy(void *handle, HandleKind kind);
  void destroyArray(ArrayRecord *a);
  void destroyObject(ObjectRecord *o);
  bool beingDestroyed(const void *handle) const;
  bool beingConstructed(const void *handle) const;
  // The last steps of release, for a handle known to be live and of that kind.
  void releaseLive(void *handle, HandleKind kind);
  // Faults for each word of a record that differs from the host's, and puts the host's back.
  void restoreString(StringRecord *s, const StringWords &words);
  void restoreBlock(MemoryBlockRecord *b, const BlockWords &words);
  void restoreObject(ObjectRecord *o, const ObjectWords &words);
  // Compares the zero byte after a block's data and the first `reach` bytes of its guard band.
  void checkBlockGuard(const BlockWords &words, size_t reach);
  void checkObjectGuards(ObjectRecord *o, const ClassInfo *cls);

  // A string lent to the plug-in, keyed by where its text starts: what its bytes summed to when
  // first lent, by which service, and how many string-data records still hold it. Lending and
  // giving back take one look-up each, however many loans are outstanding.
  struct Lent {
    const void *key;  // where the string's text starts
    StringRecord *string;
    uintptr_t loans;
    uint64_t sum;
    const char *service;
  };
  // The entry of a string lent for reading, made when it is first lent; null when there is no
  // room for it.
  Lent *lend(StringRecord *s, const char *service);
  // Faults when the bytes of a string lent for reading are no longer the ones lent.
  void checkLent(Lent &lent);

  // An array's element table as the ledger made or grew it.
  struct ArrayTable {
    ArrayElement type;
    void *elements;
    int32_t capacity;
  };

  HandleHeap heap_;
  std::unordered_map<const ArrayRecord *, ArrayTable> arrays_;
  std::map<ObjectRecord *, PropertyBag> builtinProps_;
  AddressTable<Lent> lent_;  // the strings lent and still alive
  mutable std::mutex faultsLock_;
  std::vector<std::string> faults_;
  std::vector<const void *> destroying_;  // objects whose destructors are running, innermost last
  std::vector<const void *> constructing_;  // objects whose constructors are running
  std::vector<const void *> touched_;       // records the running calls could write
  bool tearingDown_ = false;
};

}  // namespace zkthost
