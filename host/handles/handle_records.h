// The records behind the handles the host hands out. The plug-in reads two of them directly on
// older routes, so their leading words are laid out as it expects:
//  - a string: word 2 the address of the storage (text from one byte after it), word 4 the length;
//  - an array: word 3 the address of the element table.
// Every record begins with its reference count; the ledger knows each live record's kind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkthost {

struct ClassInfo;

enum class HandleKind : uint8_t { String, Object, MemoryBlock, Array };
const char *kindName(HandleKind kind);
// "a string", "an object", "a memory block", "an array".
const char *kindWithArticle(HandleKind kind);

struct StringRecord {
  uintptr_t refs;
  unsigned char *storage;  // [length byte][text][at least 4 zero bytes]
  uintptr_t encoding;
  uintptr_t length;
};

struct MemoryBlockRecord {
  uintptr_t refs;
  unsigned char *data;
  int32_t size;
};

// Element types of arrays (the host's REALArrayType numbers).
enum class ArrayElement : int32_t { Integer = 1, Double = 2, String = 3, Object = 4, Boolean = 5 };

struct ArrayRecord {
  uintptr_t refs;
  ArrayElement elementType;
  void *elements;  // int32_t[], double[], uint8_t[] or handle[] for strings and objects
  int32_t count;
  int32_t capacity;
};

// An object: this header, a guard band, then the instance data of its class at the offset that
// the host wrote into the class record (ClassInfo::dataOffset), padded to 16 bytes and followed
// by another guard band. Properties of the host's own classes (an exception's Message, a boxed
// variant's Type and value) live in the ledger beside it.
struct ObjectRecord {
  uintptr_t refs;
  ClassInfo *cls;
};

// What the host relies on of a record, kept in its own memory beside the handle heap, out of the
// plug-in's reach: the record the plug-in sees is a view of these words (Ledger::stringWords and
// the rest), compared with them before the host reads, prints, frees or passes on a value.
struct StringWords {
  unsigned char *storage;
  uintptr_t length;
  uintptr_t encoding;
};
struct BlockWords {
  unsigned char *data;
  int32_t size;
};
// An object's class, and for a class of the host's own (a folder item) the two words it keeps at
// the start of its instance data.
struct ObjectWords {
  ClassInfo *cls;
  const char *const *hostWordNames;  // null when the class keeps none
  uintptr_t hostWords[2];
};
union HandleTruth {
  StringWords string;
  BlockWords block;
  ObjectWords object;
};

inline constexpr std::size_t kGuardBytes = 16;
// After a memory block's data: one zero byte, then a guard band of this many guard bytes, which
// takes a write running up to a page past the data without harm to the host's heap. When a call
// returns, the first kBlockGuardNearBytes of the band are compared, where a write running on from
// the data lands; the whole band is compared when the block goes.
inline constexpr std::size_t kBlockGuardBytes = 4095;
inline constexpr std::size_t kBlockGuardNearBytes = 63;
inline constexpr unsigned char kGuardByte = 0xA5;
inline constexpr std::size_t kObjectHeaderSize = (sizeof(ObjectRecord) + 15) & ~std::size_t(15);
// Where the instance data of the host's own classes and of the first registered class starts:
// after the header and a guard band, so that code that forgets the offset, or writes before its
// instance data, is caught. Each further class starts 16 bytes later, so that reading one class's
// fields at another class's offset is caught too.
inline constexpr std::size_t kInstanceOffset = kObjectHeaderSize + kGuardBytes;
inline constexpr std::size_t kInstanceOffsetStep = 16;

}  // namespace zkthost
