#include "host/value.h"

#include "host/services/encodings.h"
#include "host/handles/ledger.h"
#include "host/registration/registry.h"

namespace zkthost {

Value::Type valueTypeOf(HandleKind kind) {
  switch (kind) {
    case HandleKind::String: return Value::Type::String;
    case HandleKind::MemoryBlock: return Value::Type::MemoryBlock;
    case HandleKind::Array: return Value::Type::Array;
    case HandleKind::Object: return Value::Type::Object;
  }
  return Value::Type::Object;
}

Value Value::integer(int64_t v) {
  Value out;
  out.type_ = Type::Integer;
  out.int_ = v;
  return out;
}

Value Value::number(double v) {
  Value out;
  out.type_ = Type::Double;
  out.double_ = v;
  return out;
}

Value Value::boolean(bool v) {
  Value out;
  out.type_ = Type::Boolean;
  out.int_ = v ? 1 : 0;
  return out;
}

Value Value::color(uint32_t v) {
  Value out;
  out.type_ = Type::Color;
  // Widened from unsigned, so 0xFFFFFFFF stays 4294967295 and does not become -1.
  out.int_ = v;
  return out;
}

Value Value::adopt(Ledger &ledger, HandleKind kind, void *handle) {
  Value out;
  // A null handle of any kind becomes plain nil without a ledger, so nothing is released for it
  // later.
  if (handle == nullptr) return out;
  out.type_ = valueTypeOf(kind);
  out.ledger_ = &ledger;
  out.handle_ = handle;
  return out;
}

Value Value::retain(Ledger &ledger, HandleKind kind, void *handle) {
  if (handle != nullptr) ledger.retain(handle);
  return adopt(ledger, kind, handle);
}

Value::Value(const Value &other) : type_(other.type_), ledger_(other.ledger_) {
  // The union's members share storage, so this also carries the bits of a double or a handle. It
  // must precede the retain, which reads handle_.
  int_ = other.int_;
  if (ledger_ != nullptr) ledger_->retain(handle_);
}

Value::Value(Value &&other) noexcept : type_(other.type_), ledger_(other.ledger_) {
  int_ = other.int_;
  other.type_ = Type::Nil;
  other.ledger_ = nullptr;
  other.int_ = 0;
}

Value &Value::operator=(const Value &other) {
  // The temporary retains the new handle before the move lets go of the old one.
  if (this != &other) *this = Value(other);
  return *this;
}

Value &Value::operator=(Value &&other) noexcept {
  if (this != &other) {
    // Holds the previous content until the end of this block, so its reference is released only
    // after both values are in their final state.
    Value old(std::move(*this));
    type_ = other.type_;
    ledger_ = other.ledger_;
    int_ = other.int_;
    other.type_ = Type::Nil;
    other.ledger_ = nullptr;
    other.int_ = 0;
  }
  return *this;
}

Value::~Value() {
  if (ledger_ != nullptr) ledger_->release(handle_);
}

void *Value::disown() {
  // Read before type_ is reset, as handle() answers null for anything but a handle. Clearing
  // ledger_ then keeps the destructor from releasing the caller's reference.
  void *h = handle();
  type_ = Type::Nil;
  ledger_ = nullptr;
  int_ = 0;
  return h;
}

std::string_view Value::text() const {
  if (type_ != Type::String || handle_ == nullptr) return {};
  const StringWords *s = ledger_->stringWords(handle_);
  if (s == nullptr) return {};
  return {reinterpret_cast<const char *>(s->storage + 1), size_t(s->length)};
}

uint32_t Value::encoding() const {
  if (type_ != Type::String || handle_ == nullptr) return kEncodingNone;
  const StringWords *s = ledger_->stringWords(handle_);
  return s ? uint32_t(s->encoding) : kEncodingNone;
}

std::string_view Value::blockBytes() const {
  if (type_ != Type::MemoryBlock || handle_ == nullptr) return {};
  const BlockWords *b = ledger_->blockWords(handle_);
  if (b == nullptr || b->size < 0) return {};
  return {reinterpret_cast<const char *>(b->data), size_t(b->size)};
}

std::string Value::className() const {
  if (type_ != Type::Object || handle_ == nullptr) return {};
  const ObjectWords *o = ledger_->objectWords(handle_);
  return o ? o->cls->name : std::string();
}

}  // namespace zkthost
