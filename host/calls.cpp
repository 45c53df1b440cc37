// Calls into the plug-in by declaration: the registry chooses the method, arguments are marshalled
// by their declared types through libffi, omitted arguments take their declared defaults, and
// handle results are taken over with the one reference the plug-in hands across.
#include <ffi.h>

#include <charconv>
#include <cstring>

#include "host/call_boundary.h"
#include "host/host.h"
#include "host/types.h"

namespace zkthost {
namespace {

// The type of a property record's parameter word, passed to its getter and setter.
ffi_type *intptrType() { return sizeof(void *) == 8 ? &ffi_type_sint64 : &ffi_type_sint32; }

union Scalar {
  float f;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint8_t b;
  double d;
  void *p;
};

// One argument on its way into the plug-in.
struct Slot {
  Scalar value{};
  void *address = nullptr;  // for byref: the address of `value`
};

Value defaultValue(Host &host, const Parameter &p) {
  const auto &v = p.defaultValue->value;
  if (auto *i = std::get_if<int64_t>(&v))
    return p.type.base == BaseType::Double ? Value::number(double(*i)) : Value::integer(*i);
  if (auto *d = std::get_if<double>(&v)) return Value::number(*d);
  if (auto *b = std::get_if<bool>(&v)) return Value::boolean(*b);
  if (auto *s = std::get_if<std::string>(&v)) return host.utf8(*s);
  return Value();
}

std::string numberText(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The declared type of an array's elements, as a type of its own.
TypeRef elementOf(const TypeRef &array) { return TypeRef{array.base, array.className, false}; }

}  // namespace

// Marshals one value into a slot for its declared type; false with `error` when it is not of the
// type's kind or does not fit its range. A variant is boxed; the box stays in `boxes` for the call.
static bool marshal(Host &host, const Value &v, const TypeRef &t, Slot &slot, std::vector<Value> &boxes,
                    std::string &error) {
  using T = Value::Type;
  auto expect = [&](const std::string &what) {
    error = "expected " + what;
    return false;
  };
  const TypeFacts &facts = typeFacts(t.base);
  if (t.isArray) {
    if (v.type() != T::Array && v.type() != T::Nil) return expect("an array");
    if (v.handle() != nullptr && static_cast<const ArrayRecord *>(v.handle())->elementType != facts.element)
      return expect("an array of " + typeName(elementOf(t)));
    slot.value.p = v.handle();
    return true;
  }
  switch (facts.kind) {
    case TypeKind::String:
      if (v.type() != T::String && v.type() != T::Nil) return expect("a string");
      // A record changed since it was last used is put back before the plug-in sees it again.
      host.ledger().verified(v.handle(), HandleKind::String);
      slot.value.p = v.handle();
      return true;
    case TypeKind::MemoryBlock:
      if (v.type() != T::MemoryBlock && v.type() != T::Nil) return expect("a memory block");
      host.ledger().verified(v.handle(), HandleKind::MemoryBlock);
      slot.value.p = v.handle();
      return true;
    case TypeKind::Object: {
      if (v.type() != T::Object && v.type() != T::Nil) return expect("an object");
      // The plug-in may write the instance data of what it is given: its guard bands are
      // checked when the call returns.
      if (v.handle() != nullptr && host.ledger().verified(v.handle(), HandleKind::Object)) host.ledger().touch(v.handle());
      if (v.handle() && t.base != BaseType::Object) {
        const std::string wanted = t.base == BaseType::Class ? t.className : std::string(facts.name);
        const ClassInfo *cls = host.registry().findClass(wanted);
        if (cls == nullptr || !Registry::isA(host.classOf(v.handle()), cls)) return expect("a " + wanted);
      }
      slot.value.p = v.handle();
      return true;
    }
    case TypeKind::Variant: {
      Value boxed = host.boxVariant(v);
      slot.value.p = boxed.handle();
      boxes.push_back(std::move(boxed));
      return true;
    }
    case TypeKind::WholeNumber: {
      if (v.type() != T::Integer && v.type() != T::Color) return expect("a whole number");
      const int64_t i = v.asInteger();
      if (!fitsWholeNumber(t.base, i)) return (error = doesNotFit(t.base, std::to_string(i)), false);
      if (facts.width == sizeof(uint32_t)) slot.value.u32 = uint32_t(i);
      else slot.value.i64 = i;
      return true;
    }
    case TypeKind::RealNumber: {
      if (v.type() != T::Integer && v.type() != T::Double) return expect("a number");
      const double d = v.asDouble();
      if (!fitsRealNumber(t.base, d)) return (error = doesNotFit(t.base, numberText(d)), false);
      if (facts.width == sizeof(float)) slot.value.f = float(d);
      else slot.value.d = d;
      return true;
    }
    case TypeKind::Boolean:
      if (v.type() != T::Boolean) return expect("a boolean");
      slot.value.b = v.asBoolean() ? 1 : 0;
      return true;
  }
  return expect("a value the host can pass");
}

// What is wrong with a handle of `kind` given as a value of declared type `t`; empty when nothing.
// An object, a variant or a class may be any object; memory blocks and arrays are objects too.
static std::string kindMismatch(Host &host, HandleKind kind, const void *handle, const TypeRef &t) {
  auto withArticle = [](HandleKind k) { return std::string(kindWithArticle(k)); };
  if (t.isArray) return kind == HandleKind::Array ? "" : withArticle(kind);
  const TypeFacts &facts = typeFacts(t.base);
  switch (facts.kind) {
    case TypeKind::String: return kind == HandleKind::String ? "" : withArticle(kind);
    case TypeKind::MemoryBlock: return kind == HandleKind::MemoryBlock ? "" : withArticle(kind);
    case TypeKind::Variant: return "";
    case TypeKind::Object: {
      if (t.base == BaseType::Object) return kind == HandleKind::String ? withArticle(kind) : "";
      if (kind != HandleKind::Object) return withArticle(kind);
      const ClassInfo *wanted =
          host.registry().findClass(t.base == BaseType::Class ? t.className : std::string(facts.name));
      const ClassInfo *cls = host.classOf(handle);
      return wanted == nullptr || Registry::isA(cls, wanted) ? "" : "an object of class " + cls->name;
    }
    default: return "";
  }
}

// What is wrong with the contents of a handle that is of the right kind; empty when nothing. An
// array holds elements of its declared element type, each a live handle of the right kind. The
// record of any other handle is compared with what the host keeps of it, and put back.
static std::string contentMismatch(Host &host, HandleKind kind, const void *handle, const TypeRef &t) {
  if (kind != HandleKind::Array) {
    host.ledger().verified(handle, kind);
    return "";
  }
  if (!t.isArray) return "";
  const auto *array = static_cast<const ArrayRecord *>(handle);
  const TypeRef element = elementOf(t);
  if (!host.ledger().arrayIntact(array, "the plug-in's result")) return "an array whose record was written over";
  if (array->elementType != typeFacts(t.base).element)
    return "an array of " + typeName(TypeRef{elementBaseType(array->elementType), "", false});
  if (!isHandleType(element)) return "";
  for (int32_t i = 0; i < array->count; ++i) {
    const void *e = static_cast<void *const *>(array->elements)[i];
    if (e == nullptr) continue;
    auto elementKind = host.ledger().kindOf(e);
    if (!elementKind) return "an array holding a handle that is not alive";
    std::string wrong = kindMismatch(host, *elementKind, e, element);
    if (!wrong.empty()) return "an array holding " + wrong;
  }
  return "";
}

// Takes a value of a declared type out of the plug-in: handles come with one reference.
static Value unmarshal(Host &host, const Scalar &raw, const TypeRef &t, bool adoptReference) {
  if (isHandleType(t)) {
    void *handle = raw.p;
    if (handle == nullptr) return Value();
    auto kind = host.ledger().kindOf(handle);
    if (!kind) {
      host.ledger().fault("the plug-in handed over a handle that is not alive");
      return Value();
    }
    Value out = adoptReference ? Value::adopt(host.ledger(), *kind, handle)
                               : Value::retain(host.ledger(), *kind, handle);
    std::string wrong = kindMismatch(host, *kind, handle, t);
    if (wrong.empty()) wrong = contentMismatch(host, *kind, handle, t);
    if (!wrong.empty()) {
      // The reference is the plug-in's to give, so it is taken and given up, but the handle is
      // not passed on as something its declaration does not say.
      host.ledger().fault("the plug-in handed over " + wrong + " where its declaration says " + typeName(t));
      return Value();
    }
    return out;
  }
  const TypeFacts &facts = typeFacts(t.base);
  switch (facts.kind) {
    case TypeKind::WholeNumber: {
      int64_t i;
      if (facts.width == sizeof(uint32_t)) i = facts.min < 0 ? int64_t(raw.i32) : int64_t(raw.u32);
      else i = raw.i64;
      return t.base == BaseType::Color ? Value::color(uint32_t(i)) : Value::integer(i);
    }
    case TypeKind::RealNumber: return Value::number(facts.width == sizeof(float) ? double(raw.f) : raw.d);
    case TypeKind::Boolean: return Value::boolean(raw.b != 0);
    default: return Value();
  }
}

// Reads what libffi left in its result buffer as a scalar of the declared type. libffi widens a
// whole-number result narrower than a register to a whole ffi_arg.
static Scalar resultScalar(const unsigned char *buffer, const TypeRef &t) {
  Scalar s{};
  const TypeFacts &facts = typeFacts(t.base);
  const size_t width = isHandleType(t) ? sizeof(void *) : facts.width;
  if (facts.kind != TypeKind::RealNumber && width < sizeof(ffi_arg)) {
    ffi_arg small;
    memcpy(&small, buffer, sizeof small);
    if (width == 1) s.b = uint8_t(small & 0xFF);
    else s.u32 = uint32_t(small);
  } else {
    memcpy(&s, buffer, width);
  }
  return s;
}

// How a call into the plug-in went.
enum class Called { No, Yes, Threw };

// Calls `function` (what `what` and `name` say it is, for faults) with prepared slots, filling
// `result` (a 16-byte buffer) when the type has one: No when libffi cannot make the call, Threw
// when a C++ exception left it (a fault, and no result). The exception the plug-in raised
// meanwhile, if any, goes into `out`.
static Called callPlugin(Host &host, const char *what, std::string_view name, void *function,
                         std::vector<ffi_type *> &types, std::vector<void *> &values, ffi_type *resultType,
                         unsigned char *result, CallResult &out) {
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(types.size()), resultType, types.data()) != FFI_OK)
    return Called::No;
  host.takeException();  // one left over from code that called the plug-in directly
  bool returned;
  {
    CallBoundary boundary(host.ledger(), what, name);
    returned = boundary.run([&] { ffi_call(&cif, FFI_FN(function), result, values.data()); });
  }
  host.ledger().checkTouched();
  out.exception = host.takeException();
  return returned ? Called::Yes : Called::Threw;
}

static std::string cannotCall(std::string_view what) { return std::string(what) + ": the host cannot make this call"; }

CallResult Host::invoke(const MethodInfo &method, std::vector<Value> &args, const Value *self) {
  CallResult out;
  const Declaration &d = method.declaration;
  while (args.size() < d.params.size()) {
    const Parameter &p = d.params[args.size()];
    if (!p.defaultValue) {
      out.error = d.name + ": missing argument " + p.name;
      return out;
    }
    args.push_back(defaultValue(*this, p));
  }
  std::vector<Slot> slots(d.params.size() + 1);
  std::vector<ffi_type *> types;
  std::vector<void *> values;
  std::vector<Value> boxes;
  if (self != nullptr) {
    if (self->handle() != nullptr) ledger_.touch(self->handle());
    slots[0].value.p = self->handle();
    types.push_back(&ffi_type_pointer);
    values.push_back(&slots[0].value);
  }
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Parameter &p = d.params[i];
    Slot &slot = slots[i + 1];
    std::string error;
    if (!marshal(*this, args[i], p.type, slot, boxes, error)) {
      out.error = d.name + ": argument " + std::to_string(i + 1) + " (" + p.name + "): " + error;
      return out;
    }
    if (p.byRef) {
      slot.address = &slot.value;
      types.push_back(&ffi_type_pointer);
      values.push_back(&slot.address);
    } else {
      types.push_back(ffiTypeOf(p.type));
      values.push_back(&slot.value);
    }
  }
  // A by-reference variable owns its one reference, and the call gets the variable itself: a
  // method that stores another handle into it gives up the old one first. So the reference moves
  // from the variable into the slot for the call and back with whatever the slot holds after it.
  // A variant's slot holds the boxed value the host made for the call, which moves the same way.
  for (size_t i = 0; i < d.params.size(); ++i) {
    const TypeRef &t = d.params[i].type;
    if (!d.params[i].byRef || !isHandleType(t)) continue;
    if (t.base != BaseType::Variant || t.isArray) {
      args[i].disown();
      continue;
    }
    for (Value &boxed : boxes)
      if (boxed.handle() != nullptr && boxed.handle() == slots[i + 1].value.p) {
        boxed.disown();
        break;
      }
  }
  alignas(16) unsigned char result[16] = {};
  ffi_type *resultType = d.result ? ffiTypeOf(*d.result) : &ffi_type_void;
  const Called made = callPlugin(*this, "method", d.name, method.function, types, values, resultType, result, out);
  const bool called = made != Called::No;
  if (made == Called::Yes && d.result) out.result = unmarshal(*this, resultScalar(result, *d.result), *d.result, true);
  // Without a call the slots still hold what the variables gave them, which goes back the same way.
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Parameter &p = d.params[i];
    if (p.byRef) args[i] = unmarshal(*this, slots[i + 1].value, p.type, true);
  }
  if (!called) out.error = cannotCall(d.name);
  return out;
}

CallResult Host::failed(std::string error) const {
  CallResult out;
  out.error = std::move(error);
  return out;
}

static CallResult invokeChoice(Host &host, const MethodChoice &choice, std::vector<Value> &args, const Value *self) {
  if (choice.method == nullptr) {
    CallResult out;
    out.error = choice.error;
    return out;
  }
  return host.invoke(*choice.method, args, self);
}

CallResult Host::call(std::string_view name, std::vector<Value> &args) {
  if (name.find('.') != std::string_view::npos) return failed("no method named " + std::string(name));
  return invokeChoice(*this, registry_.choose(name, args.size()), args, nullptr);
}

CallResult Host::callShared(std::string_view className, std::string_view name, std::vector<Value> &args) {
  return invokeChoice(*this, registry_.chooseShared(className, name, args.size()), args, nullptr);
}

CallResult Host::callMethod(const Value &object, std::string_view name, std::vector<Value> &args) {
  const ClassInfo *cls = classOf(object.handle());
  if (cls == nullptr) return failed(std::string(name) + ": called on nil or on something that is not an object");
  return invokeChoice(*this, registry_.chooseMethod(cls, name, args.size()), args, &object);
}

static TypeRef typeRef(BaseType base) { return TypeRef{base, "", false}; }

CallResult Host::getProperty(const Value &object, std::string_view name) {
  CallResult out;
  auto *o = static_cast<ObjectRecord *>(object.handle());
  const ClassInfo *cls = classOf(o);
  const PropertyInfo *p = cls ? registry_.findProperty(cls, name) : nullptr;
  if (p == nullptr) {
    out.error = "no property named " + std::string(name);
    return out;
  }
  if (cls->builtin || (!p->direct && p->getter == nullptr)) {
    auto &bag = ledger_.builtinProperties(o);
    auto it = bag.find(foldCase(p->name));
    if (it != bag.end()) out.result = it->second;
    return out;
  }
  TypeRef t = typeRef(p->type);
  if (p->direct) {
    // The owning class is the one whose record holds the property.
    const unsigned char *field = reinterpret_cast<const unsigned char *>(o) + cls->dataOffset + p->param;
    Scalar raw{};
    memcpy(&raw, field, fieldWidth(p->type));
    out.result = unmarshal(*this, raw, t, false);
    return out;
  }
  Scalar self{}, param{};
  self.p = o;
  ledger_.touch(o);
  param.i64 = 0;
  memcpy(&param, &p->param, sizeof p->param);
  std::vector<ffi_type *> types{&ffi_type_pointer, intptrType()};
  std::vector<void *> values{&self, &param};
  alignas(16) unsigned char result[16] = {};
  const Called made =
      callPlugin(*this, "the getter of property", p->name, p->getter, types, values, ffiTypeOf(t), result, out);
  if (made == Called::No) return failed(cannotCall("property " + p->name));
  if (made == Called::Yes) out.result = unmarshal(*this, resultScalar(result, t), t, true);
  return out;
}

CallResult Host::setProperty(const Value &object, std::string_view name, const Value &value) {
  CallResult out;
  auto *o = static_cast<ObjectRecord *>(object.handle());
  const ClassInfo *cls = classOf(o);
  const PropertyInfo *p = cls ? registry_.findProperty(cls, name) : nullptr;
  if (p == nullptr) {
    out.error = "no property named " + std::string(name);
    return out;
  }
  if (!p->writable && !cls->builtin) {
    out.error = "property " + p->name + " is read-only";
    return out;
  }
  TypeRef t = typeRef(p->type);
  Slot slot;
  std::vector<Value> boxes;
  std::string error;
  if (!marshal(*this, value, t, slot, boxes, error)) {
    out.error = "property " + p->name + ": " + error;
    return out;
  }
  if (cls->builtin) {
    ledger_.builtinProperties(o)[foldCase(p->name)] = value;
    return out;
  }
  if (p->directWrite) {
    unsigned char *field = reinterpret_cast<unsigned char *>(o) + cls->dataOffset + p->param;
    if (isHandleType(t)) {
      void *old;
      memcpy(&old, field, sizeof old);
      if (slot.value.p) ledger_.retain(slot.value.p);
      memcpy(field, &slot.value.p, sizeof(void *));
      if (old) ledger_.release(old);
    } else {
      memcpy(field, &slot.value, fieldWidth(p->type));
    }
    return out;
  }
  Scalar self{}, param{};
  self.p = o;
  ledger_.touch(o);
  memcpy(&param, &p->param, sizeof p->param);
  std::vector<ffi_type *> types{&ffi_type_pointer, intptrType(), ffiTypeOf(t)};
  std::vector<void *> values{&self, &param, &slot.value};
  alignas(16) unsigned char result[16] = {};
  if (callPlugin(*this, "the setter of property", p->name, p->setter, types, values, &ffi_type_void, result, out) ==
      Called::No)
    return failed(cannotCall("property " + p->name));
  return out;
}

}  // namespace zkthost
