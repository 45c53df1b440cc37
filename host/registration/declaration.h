// Method declarations as the plug-in writes them, in the host language:
//
//   Name [ "(" [ param { "," param } ] ")" ] [ "as" type ]
//   param   := [ "byref" | "byval" ] name [ "()" ] "as" type [ "=" literal ]
//   type    := identifier [ "()" ]
//   literal := integer | float | string | "true" | "false" | "nil"
//
// Whitespace may separate any two tokens. Keywords and the built-in type names are
// case-insensitive; names keep the spelling they were written with. `name() as t` is the host
// language's own way to write an array parameter and means the same as `name as t()`; arrays are
// one-dimensional, so both at once is an error.
//
// Literals: decimal integers with an optional leading '-', hexadecimal `&h...` (a bit pattern of
// the parameter's width, so `&hFFFFFFFF` for an integer is -1), floats such as 1.5, -0.25 or 2e3,
// strings in double quotes where `""` stands for one quote, true, false and nil.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/registration/case_folding.h"

namespace zkthost {

enum class BaseType {
  String,
  Integer,  // 32-bit signed; `int32` is the same type
  UInt32,
  Int64,
  Boolean,
  Double,
  Single,  // 32-bit float
  Color,   // 32-bit colour value
  Object,
  Variant,
  FolderItem,
  MemoryBlock,
  Ptr,    // pointer-sized
  Class,  // any other identifier: a class the plug-in or host registers
};

struct TypeRef {
  BaseType base = BaseType::Integer;
  std::string className;  // only for BaseType::Class, spelled as written
  bool isArray = false;

  bool operator==(const TypeRef &) const = default;
};

// A default is stored already converted to its parameter's type, so a caller filling in an
// omitted argument never has to reinterpret the literal:
//   integer, uint32, int64, color          -> int64_t (in the type's range)
//   double, single                         -> double (an integer literal is widened)
//   boolean                                -> bool
//   string                                 -> std::string (the text between the quotes)
//   nil (strings, arrays, object-like, ptr) -> std::monostate
// A variant parameter keeps the literal's own kind.
struct DefaultValue {
  std::variant<std::monostate, int64_t, double, bool, std::string> value;

  bool operator==(const DefaultValue &) const = default;
};

struct Parameter {
  std::string name;
  bool byRef = false;
  TypeRef type;
  std::optional<DefaultValue> defaultValue;  // never set for a byref parameter

  bool operator==(const Parameter &) const = default;
};

struct Declaration {
  std::string name;
  std::vector<Parameter> params;
  std::optional<TypeRef> result;  // empty for a method without a result

  // Arguments a call must supply. Omitted arguments can only be trailing ones, so this is one
  // past the last parameter without a default, even if an earlier parameter has one.
  std::size_t requiredCount() const;

  bool operator==(const Declaration &) const = default;
};

struct ParseResult {
  std::optional<Declaration> declaration;  // set exactly when the text parsed
  std::string error;                       // otherwise a diagnostic naming the column
  std::size_t errorOffset = 0;             // byte offset of the offending token in the text
};

// Never throws on malformed text (only on exhausted memory).
ParseResult parseDeclaration(std::string_view text);

// Whether the text is a name as a declaration spells one: a letter or underscore, then letters,
// digits and underscores (printable ASCII only), and no keyword. Method, parameter and class
// names keep this one rule.
bool isName(std::string_view text);

// Lower-case spelling for built-ins ("integer" also for int32), the class name as written for
// classes, with "()" appended for arrays.
std::string typeName(const TypeRef &type);

// The declaration in canonical form, e.g. `Foo(byref a as integer, b as string = "x") as
// string()`. It parses back to an equal Declaration.
std::string describe(const Declaration &declaration);

}  // namespace zkthost
