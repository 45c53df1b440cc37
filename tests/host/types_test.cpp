// The table of declared types against the machine: each row's width, alignment and libffi type
// are those of the C type the plug-in uses for it, and the names read back to their rows.
#include "host/types.h"

#include <ffi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zkthost {
namespace {

struct Layout {
  BaseType type;
  std::size_t size;
  unsigned short ffiType;  // FFI_TYPE_...
};

TEST(Types, EachScalarRowMatchesTheCTypeThePluginUses) {
  const Layout cases[] = {
      {BaseType::Integer, sizeof(int32_t), FFI_TYPE_SINT32},
      {BaseType::UInt32, sizeof(uint32_t), FFI_TYPE_UINT32},
      {BaseType::Color, sizeof(uint32_t), FFI_TYPE_UINT32},
      {BaseType::Int64, sizeof(int64_t), FFI_TYPE_SINT64},
      {BaseType::Boolean, sizeof(bool), FFI_TYPE_UINT8},
      {BaseType::Single, sizeof(float), FFI_TYPE_FLOAT},
      {BaseType::Double, sizeof(double), FFI_TYPE_DOUBLE},
      {BaseType::Ptr, sizeof(void *), FFI_TYPE_POINTER},
      {BaseType::String, sizeof(void *), FFI_TYPE_POINTER},
      {BaseType::MemoryBlock, sizeof(void *), FFI_TYPE_POINTER},
  };
  for (const Layout &c : cases) {
    const TypeFacts &f = typeFacts(c.type);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(fieldWidth(c.type), c.size) << f.name;
    EXPECT_EQ(f.ffi->type, c.ffiType) << f.name;
    EXPECT_EQ(f.ffi->size, c.size) << f.name;
  }
  // Inside a struct an Int64 or a Double is aligned to 4 on 32-bit x86 although alignof says 8:
  // a record's fields are placed as inside a struct.
  struct WithInt64 {
    char c;
    int64_t v;
  };
  struct WithDouble {
    char c;
    double v;
  };
  EXPECT_EQ(fieldAlignment(BaseType::Int64), offsetof(WithInt64, v));
  EXPECT_EQ(fieldAlignment(BaseType::Double), offsetof(WithDouble, v));
  EXPECT_EQ(fieldAlignment(BaseType::Boolean), 1u);
}

TEST(Types, NamesInAnyCaseAndOnlyTheFivePropertyTypes) {
  struct Case {
    const char *name;
    std::optional<BaseType> builtIn, property;
  };
  const Case cases[] = {
      {"integer", BaseType::Integer, BaseType::Integer}, {"INT32", BaseType::Integer, std::nullopt},
      {"Boolean", BaseType::Boolean, BaseType::Boolean}, {"string", BaseType::String, BaseType::String},
      {"color", BaseType::Color, BaseType::Color},       {"DOUBLE", BaseType::Double, BaseType::Double},
      {"uint32", BaseType::UInt32, std::nullopt},        {"Int64", BaseType::Int64, std::nullopt},
      {"single", BaseType::Single, std::nullopt},        {"ptr", BaseType::Ptr, std::nullopt},
      {"FolderItem", BaseType::FolderItem, std::nullopt}, {"Int16", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},                  {"integers", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(builtInTypeNamed(c.name), c.builtIn) << c.name;
    EXPECT_EQ(propertyTypeNamed(c.name), c.property) << c.name;
  }
}

TEST(Types, ArraysOfEachHostElementTypeMapBothWays) {
  const ArrayElement elements[] = {ArrayElement::Integer, ArrayElement::Double, ArrayElement::String,
                                   ArrayElement::Object, ArrayElement::Boolean};
  for (ArrayElement e : elements) EXPECT_EQ(typeFacts(elementBaseType(e)).element, e) << int(e);
  EXPECT_EQ(typeFacts(BaseType::Int64).element, std::nullopt) << "the host has no arrays of Int64";
}

}  // namespace
}  // namespace zkthost
