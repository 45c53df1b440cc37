#include "host/types.h"

#include <ffi.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "host/registration/case_folding.h"

namespace zkthost {
namespace {

// Fillers for limits that a row's kind does not use. They are zeros, not ranges, so a limit must
// not be read before the kind has been tested.
constexpr int64_t kNoMin = 0;
constexpr uint64_t kNoMax = 0;
constexpr double kNoReal = 0;

// A Single overflows at FLT_MAX and half a unit in its last place, and vanishes at half the
// smallest subnormal float; a Double holds every finite double.
constexpr double kSingleOverflow = 0x1.ffffffp127, kSingleVanishes = 0x1p-150;
// With these limits each finite double passes fitsRealNumber: its magnitude is below infinity and,
// unless it is zero, above 0.
constexpr double kDoubleOverflow = std::numeric_limits<double>::infinity(), kDoubleVanishes = 0;

// Measures where a field lands after a single char, which is the alignment a record really gives
// it. This can be less than the type's preferred alignment: on 32-bit x86 Linux a double lands at
// offset 4, not 8.
template <typename T>
constexpr std::size_t alignmentOf() {
  struct Field {
    char c;
    T value;
  };
  return offsetof(Field, value);
}

// One row per BaseType, in the enumeration's order.
constexpr std::array<TypeFacts, 14> kTypes{{
    {BaseType::String, "String", "", "a String", TypeKind::String, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::String, true, 8},
    {BaseType::Integer, "Integer", "Int32", "an Integer (32-bit)", TypeKind::WholeNumber, 4, alignmentOf<int32_t>(),
      &ffi_type_sint32, INT32_MIN, INT32_MAX, kNoReal, kNoReal, ArrayElement::Integer, true, 2},
    {BaseType::UInt32, "UInt32", "", "a UInt32 (0 to 4294967295)", TypeKind::WholeNumber, 4, alignmentOf<uint32_t>(),
      &ffi_type_uint32, 0, UINT32_MAX, kNoReal, kNoReal, std::nullopt, false, 0},
    {BaseType::Int64, "Int64", "", "an Int64", TypeKind::WholeNumber, 8, alignmentOf<int64_t>(), &ffi_type_sint64,
      INT64_MIN, INT64_MAX, kNoReal, kNoReal, std::nullopt, false, 0},
    {BaseType::Boolean, "Boolean", "", "a Boolean", TypeKind::Boolean, 1, 1, &ffi_type_uint8, kNoMin, kNoMax, kNoReal,
      kNoReal, ArrayElement::Boolean, true, 11},
    {BaseType::Double, "Double", "", "a Double", TypeKind::RealNumber, 8, alignmentOf<double>(), &ffi_type_double,
      kNoMin, kNoMax, kDoubleOverflow, kDoubleVanishes, ArrayElement::Double, true, 5},
    {BaseType::Single, "Single", "", "a Single", TypeKind::RealNumber, 4, alignmentOf<float>(), &ffi_type_float,
      kNoMin, kNoMax, kSingleOverflow, kSingleVanishes, std::nullopt, false, 0},
    {BaseType::Color, "Color", "", "a Color (0 to 0xFFFFFFFF)", TypeKind::WholeNumber, 4, alignmentOf<uint32_t>(),
      &ffi_type_uint32, 0, UINT32_MAX, kNoReal, kNoReal, std::nullopt, true, 16},
    {BaseType::Object, "Object", "", "an Object", TypeKind::Object, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::Object, false, 9},
    {BaseType::Variant, "Variant", "", "a Variant", TypeKind::Variant, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::Object, false, 0},
    {BaseType::FolderItem, "FolderItem", "", "a FolderItem", TypeKind::Object, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::Object, false, 9},
    {BaseType::MemoryBlock, "MemoryBlock", "", "a MemoryBlock", TypeKind::MemoryBlock, sizeof(void *),
      alignmentOf<void *>(), &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::Object, false, 9},
    // A pointer is passed as one and held by script code as the whole number of its address.
    {BaseType::Ptr, "Ptr", "", "a Ptr", TypeKind::WholeNumber, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, INTPTR_MIN, uint64_t(INTPTR_MAX), kNoReal, kNoReal, std::nullopt, false, 0},
    {BaseType::Class, "", "", "an object of a class", TypeKind::Object, sizeof(void *), alignmentOf<void *>(),
      &ffi_type_pointer, kNoMin, kNoMax, kNoReal, kNoReal, ArrayElement::Object, false, 9},
}};

// Evaluated at compile time, because typeFacts() indexes without a search. Two swapped rows would
// otherwise hand out each other's facts, and a row left out at the end would be zero-filled and
// repeat the first type.
constexpr bool rowsInOrder() {
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (std::size_t(kTypes[i].type) != i) return false;
  return true;
}

}  // namespace

const TypeFacts &typeFacts(BaseType type) { return kTypes[std::size_t(type)]; }

std::optional<BaseType> builtInTypeNamed(std::string_view name) {
  for (const TypeFacts &f : kTypes) {
    // The Class row has no name of its own, so an empty identifier would match it here. The alias
    // test below guards against an empty alias in the same way. "INT32" matches no name but the
    // alias of Integer, and gives that type.
    if (f.name.empty()) continue;
    if (equalsIgnoreCase(name, f.name) || (!f.alias.empty() && equalsIgnoreCase(name, f.alias))) return f.type;
  }
  return std::nullopt;
}

std::optional<BaseType> propertyTypeNamed(std::string_view name) {
  // A property record spells its type by the type's name only, never by an alias.
  for (const TypeFacts &f : kTypes)
    if (f.propertyType && equalsIgnoreCase(name, f.name)) return f.type;
  return std::nullopt;
}

bool isHandleType(const TypeRef &type) {
  // Tested before the base type, since an array is a handle whatever it holds: an Integer is
  // passed by value, an array of Integer as a pointer. Ptr counts as a whole number, so it is no
  // handle although it is as wide as one.
  if (type.isArray) return true;
  switch (typeFacts(type.base).kind) {
    case TypeKind::WholeNumber:
    case TypeKind::RealNumber:
    case TypeKind::Boolean: return false;
    default: return true;
  }
}

_ffi_type *ffiTypeOf(const TypeRef &type) { return isHandleType(type) ? &ffi_type_pointer : typeFacts(type.base).ffi; }

// Several rows share ArrayElement::Object, and the first of them, BaseType::Object, is the answer.
// An array of FolderItem therefore reports Object elements. Rows without an element type hold
// nullopt, which equals no element.
BaseType elementBaseType(ArrayElement element) {
  for (const TypeFacts &row : kTypes)
    if (row.element == element) return row.type;
  return BaseType::Object;
}

bool fitsWholeNumber(BaseType type, int64_t value) {
  const TypeFacts &f = typeFacts(type);
  if (f.kind != TypeKind::WholeNumber) return false;
  // The upper limit is unsigned, so a negative value must be settled before the cast, which would
  // turn -5 into a huge number. For UInt32, -1 fails against the minimum 0, and 4294967296 fails
  // against the maximum 4294967295.
  return value >= f.min && (value < 0 || uint64_t(value) <= f.max);
}

bool fitsRealNumber(BaseType type, double value) {
  const TypeFacts &f = typeFacts(type);
  if (f.kind != TypeKind::RealNumber) return false;
  // Infinities and NaN are values of every real type; a finite number is not, once it would
  // round to an infinity or to zero.
  if (!std::isfinite(value)) return true;
  double magnitude = std::fabs(value);
  // Both limits are strict because a number exactly on one is a tie, which rounds to infinity at
  // the top and to zero at the bottom. For a Single, 1e39 is too large, 1e-46 vanishes, and 1e-45
  // passes because it rounds to the smallest subnormal. Zero is let through separately, as it is
  // not above any vanishing limit.
  return magnitude < f.overflowsAt && (magnitude == 0 || magnitude > f.vanishesAt);
}

std::string doesNotFit(BaseType type, std::string_view value) {
  const TypeFacts &f = typeFacts(type);
  std::string out = std::string(value) + " does not fit " + std::string(f.name);
  // Only whole numbers get a range, as the other rows hold fillers in min and max. The value
  // arrives as text, so the message can also quote a number too large for int64_t.
  if (f.kind == TypeKind::WholeNumber) out += " (" + std::to_string(f.min) + " to " + std::to_string(f.max) + ")";
  return out;
}

static_assert(rowsInOrder(), "one row per BaseType, in the enumeration's order");

}  // namespace zkthost
