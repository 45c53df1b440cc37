// The one table of the declared types: for each type a declaration can name, how the host language
// spells it, what kind of value it holds, how wide and how aligned it is in a record, how libffi
// passes it, and which values it can hold. Everything that reads, checks, passes or prints a value
// by its declared type asks this table instead of switching on the type itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/registration/declaration.h"
#include "host/handles/handle_records.h"

struct _ffi_type;

namespace zkthost {

// What a value of the type is, as script code holds it.
enum class TypeKind {
  WholeNumber,  // Integer, UInt32, Int64, Color and Ptr: a whole number in [min, max]
  RealNumber,   // Double and Single: what a finite number becomes must be finite and, but for zero, not zero
  Boolean,
  String,
  MemoryBlock,
  Object,   // Object, FolderItem and the classes a plug-in registers
  Variant,  // whatever script code holds
};

struct TypeFacts {
  BaseType type;
  std::string_view name;         // as the host language spells it ("UInt32"); "" for a class
  std::string_view alias;        // another spelling of the same type ("Int32"), or ""
  std::string_view description;  // for messages, with its article: "an Integer (32-bit)"
  TypeKind kind;
  std::size_t width;      // bytes of a field in an instance record or of an array element
  std::size_t alignment;  // of such a field in a record of this machine
  _ffi_type *ffi;         // how libffi passes a value of the type
  int64_t min;            // whole numbers: the range
  uint64_t max;
  // Real numbers: from this magnitude on a number rounds to infinity in the type, and at or
  // below `vanishesAt` (but above zero) it rounds to zero.
  double overflowsAt;
  double vanishesAt;
  std::optional<ArrayElement> element;  // the host's element type for an array of the type
  bool propertyType;      // a property record may name it
  // What VarType answers for a variant holding a value of the type, and, with 0x1000 added, for
  // an array of it; 0 for a type no variant of this host holds.
  int32_t varType;
};

// The row of a type; every BaseType has one.
const TypeFacts &typeFacts(BaseType type);

// The built-in type spelled `name` in any letter case (the name or its alias); nothing for any
// other identifier, which names a class.
std::optional<BaseType> builtInTypeNamed(std::string_view name);
// The type a property record names by its name (not an alias), in any letter case; nothing for a
// type no property may have.
std::optional<BaseType> propertyTypeNamed(std::string_view name);

inline std::size_t fieldWidth(BaseType type) { return typeFacts(type).width; }
inline std::size_t fieldAlignment(BaseType type) { return typeFacts(type).alignment; }

// Passed as a handle: strings, objects of any class, memory blocks, variants and every array.
bool isHandleType(const TypeRef &type);
_ffi_type *ffiTypeOf(const TypeRef &type);

// The declared type of an array's elements.
BaseType elementBaseType(ArrayElement element);

// Whether a whole number, or a real number, is a value of the type; the message when not, such as
// "4294967296 does not fit Integer (-2147483648 to 2147483647)".
bool fitsWholeNumber(BaseType type, int64_t value);
bool fitsRealNumber(BaseType type, double value);
std::string doesNotFit(BaseType type, std::string_view value);

}  // namespace zkthost
