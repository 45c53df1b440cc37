// A value as script code holds it: nil, a number, a Boolean, a colour, or a host handle. A Value
// holding a handle owns one reference to it in the ledger that holds the handle's record, so
// copies and destruction keep that ledger right; such a Value does not outlive its ledger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/handles/handle_records.h"

namespace zkthost {

class Ledger;

class Value {
 public:
  enum class Type { Nil, Integer, Double, Boolean, Color, String, Object, MemoryBlock, Array };

  Value() = default;
  static Value integer(int64_t v);
  static Value number(double v);
  static Value boolean(bool v);
  static Value color(uint32_t v);
  // Takes over one reference the caller already holds (a result handed to the host).
  static Value adopt(Ledger &ledger, HandleKind kind, void *handle);
  // Adds a reference of its own.
  static Value retain(Ledger &ledger, HandleKind kind, void *handle);

  Value(const Value &other);
  Value(Value &&other) noexcept;
  Value &operator=(const Value &other);
  Value &operator=(Value &&other) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool isNil() const { return type_ == Type::Nil || (isHandle() && handle_ == nullptr); }
  bool isHandle() const { return type_ >= Type::String; }
  int64_t asInteger() const { return int_; }
  double asDouble() const { return type_ == Type::Double ? double_ : double(int_); }
  bool asBoolean() const { return int_ != 0; }
  void *handle() const { return isHandle() ? handle_ : nullptr; }
  // Gives up ownership of the reference without releasing it.
  void *disown();

  // Every reading of a handle's contents goes through the ledger's words for its record
  // (Ledger::stringWords and the rest), never through the record the plug-in can write.
  // For strings: the bytes as stored and the encoding tag; `text` is valid while the string lives.
  std::string bytes() const { return std::string(text()); }
  std::string_view text() const;
  uint32_t encoding() const;
  // For memory blocks: the bytes, valid while the block lives.
  std::string_view blockBytes() const;
  // For objects: the class name ("" for nil).
  std::string className() const;

 private:
  Type type_ = Type::Nil;
  Ledger *ledger_ = nullptr;  // set exactly when the value holds a handle
  union {
    int64_t int_ = 0;
    double double_;
    void *handle_;
  };
};

Value::Type valueTypeOf(HandleKind kind);

}  // namespace zkthost
