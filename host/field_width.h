// How many bytes a value of a declared type takes in an instance record or an array's element
// table: the one place the host decides how much to read, write or reserve for a field.
#pragma once

#include <cstddef>

#include "host/declaration.h"
#include "host/records.h"

namespace zkthost {

constexpr std::size_t fieldWidth(BaseType type) {
  switch (type) {
    case BaseType::Boolean: return 1;
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Color:
    case BaseType::Single: return 4;
    case BaseType::Int64:
    case BaseType::Double: return 8;
    default: return sizeof(void *);  // handles and pointers
  }
}

// The declared type of an array's elements.
constexpr BaseType elementBaseType(ArrayElement element) {
  switch (element) {
    case ArrayElement::Integer: return BaseType::Integer;
    case ArrayElement::Double: return BaseType::Double;
    case ArrayElement::String: return BaseType::String;
    case ArrayElement::Object: return BaseType::Object;
    case ArrayElement::Boolean: return BaseType::Boolean;
  }
  return BaseType::Object;
}

}  // namespace zkthost
