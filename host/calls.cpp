// Calls into the plug-in by declaration: the registry chooses the method, arguments are marshalled
// by their declared types through libffi, omitted arguments take their declared defaults, and
// handle results are taken over with the one reference the plug-in hands across.
#include <ffi.h>

#include <cstring>

#include "host/field_width.h"
#include "host/host.h"
#include "host/plugin_call.h"

namespace zkthost {
namespace {

ffi_type *intptrType() { return sizeof(void *) == 8 ? &ffi_type_sint64 : &ffi_type_sint32; }

bool isHandleType(const TypeRef &t) {
  if (t.isArray) return true;
  switch (t.base) {
    case BaseType::String:
    case BaseType::Object:
    case BaseType::Variant:
    case BaseType::FolderItem:
    case BaseType::MemoryBlock:
    case BaseType::Class: return true;
    default: return false;
  }
}

ffi_type *ffiTypeOf(const TypeRef &t) {
  if (isHandleType(t)) return &ffi_type_pointer;
  switch (t.base) {
    case BaseType::Integer: return &ffi_type_sint32;
    case BaseType::UInt32:
    case BaseType::Color: return &ffi_type_uint32;
    case BaseType::Int64: return &ffi_type_sint64;
    case BaseType::Boolean: return &ffi_type_uint8;
    case BaseType::Double: return &ffi_type_double;
    case BaseType::Single: return &ffi_type_float;
    case BaseType::Ptr: return &ffi_type_pointer;
    default: return &ffi_type_pointer;
  }
}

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

}  // namespace

// Marshals one value into a slot for its declared type; false with `error` when it does not fit.
static bool marshal(Host &host, const Value &v, const TypeRef &t, Slot &slot, std::vector<Value> &keep,
                    std::string &error) {
  using T = Value::Type;
  auto expect = [&](const char *what) {
    error = std::string("expected ") + what;
    return false;
  };
  if (t.isArray) {
    if (v.type() != T::Array && v.type() != T::Nil) return expect("an array");
    slot.value.p = v.handle();
    return true;
  }
  switch (t.base) {
    case BaseType::String:
      if (v.type() != T::String && v.type() != T::Nil) return expect("a string");
      slot.value.p = v.handle();
      return true;
    case BaseType::MemoryBlock:
      if (v.type() != T::MemoryBlock && v.type() != T::Nil) return expect("a memory block");
      slot.value.p = v.handle();
      return true;
    case BaseType::Object:
    case BaseType::FolderItem:
    case BaseType::Class: {
      if (v.type() != T::Object && v.type() != T::Nil) return expect("an object");
      if (v.handle() && t.base != BaseType::Object) {
        const ClassInfo *wanted = host.registry().findClass(t.base == BaseType::FolderItem ? "FolderItem" : t.className);
        if (wanted == nullptr || !Registry::isA(host.classOf(v.handle()), wanted))
          return expect((t.base == BaseType::FolderItem ? std::string("a FolderItem") : "a " + t.className).c_str());
      }
      slot.value.p = v.handle();
      return true;
    }
    case BaseType::Variant: {
      Value boxed = host.boxVariant(v);
      slot.value.p = boxed.handle();
      keep.push_back(std::move(boxed));
      return true;
    }
    case BaseType::Integer:
    case BaseType::UInt32:
    case BaseType::Int64:
    case BaseType::Color:
    case BaseType::Ptr:
      if (v.type() != T::Integer && v.type() != T::Color && v.type() != T::Boolean) return expect("a number");
      if (t.base == BaseType::Integer) slot.value.i32 = int32_t(v.asInteger());
      if (t.base == BaseType::UInt32 || t.base == BaseType::Color) slot.value.u32 = uint32_t(v.asInteger());
      if (t.base == BaseType::Int64) slot.value.i64 = v.asInteger();
      if (t.base == BaseType::Ptr) slot.value.p = reinterpret_cast<void *>(intptr_t(v.asInteger()));
      return true;
    case BaseType::Double:
    case BaseType::Single:
      if (v.type() != T::Integer && v.type() != T::Double) return expect("a number");
      if (t.base == BaseType::Double) slot.value.d = v.asDouble();
      else slot.value.f = float(v.asDouble());
      return true;
    case BaseType::Boolean:
      if (v.type() != T::Boolean) return expect("a boolean");
      slot.value.b = v.asBoolean() ? 1 : 0;
      return true;
  }
  return expect("a value the host can pass");
}

// What is wrong with a handle of `kind` given as a value of declared type `t`; empty when nothing.
// An object, a variant or a class may be any object; memory blocks and arrays are objects too.
static std::string kindMismatch(Host &host, HandleKind kind, const void *handle, const TypeRef &t) {
  auto a = [](HandleKind k) { return std::string(kindWithArticle(k)); };
  if (t.isArray) return kind == HandleKind::Array ? "" : a(kind);
  switch (t.base) {
    case BaseType::String: return kind == HandleKind::String ? "" : a(kind);
    case BaseType::MemoryBlock: return kind == HandleKind::MemoryBlock ? "" : a(kind);
    case BaseType::Variant:
    case BaseType::Object: return kind == HandleKind::String && t.base == BaseType::Object ? a(kind) : "";
    case BaseType::FolderItem:
    case BaseType::Class: {
      if (kind != HandleKind::Object) return a(kind);
      const ClassInfo *wanted = host.registry().findClass(t.base == BaseType::FolderItem ? "FolderItem" : t.className);
      const ClassInfo *cls = static_cast<const ObjectRecord *>(handle)->cls;
      return wanted == nullptr || Registry::isA(cls, wanted) ? "" : "an object of class " + cls->name;
    }
    default: return "";
  }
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
    Value out = adoptReference ? Value::adopt(*kind, handle) : Value::retain(*kind, handle);
    if (std::string wrong = kindMismatch(host, *kind, handle, t); !wrong.empty()) {
      // The reference is the plug-in's to give, so it is taken and given up, but the handle is
      // not passed on as something its declaration does not say.
      host.ledger().fault("the plug-in handed over " + wrong + " where its declaration says " + typeName(t));
      return Value();
    }
    return out;
  }
  switch (t.base) {
    case BaseType::Integer: return Value::integer(raw.i32);
    case BaseType::UInt32: return Value::integer(raw.u32);
    case BaseType::Color: return Value::color(raw.u32);
    case BaseType::Int64: return Value::integer(raw.i64);
    case BaseType::Boolean: return Value::boolean(raw.b != 0);
    case BaseType::Double: return Value::number(raw.d);
    case BaseType::Single: return Value::number(raw.f);
    case BaseType::Ptr: return Value::integer(int64_t(reinterpret_cast<intptr_t>(raw.p)));
    default: return Value();
  }
}

// Reads what libffi left in its result buffer as a scalar of the declared type.
static Scalar resultScalar(const unsigned char *buffer, const TypeRef &t) {
  Scalar s{};
  ffi_arg small;
  memcpy(&small, buffer, sizeof small);
  if (isHandleType(t) || t.base == BaseType::Ptr) {
    memcpy(&s.p, buffer, sizeof s.p);
  } else if (t.base == BaseType::Double) {
    memcpy(&s.d, buffer, sizeof s.d);
  } else if (t.base == BaseType::Single) {
    memcpy(&s.f, buffer, sizeof s.f);
  } else if (t.base == BaseType::Int64) {
    memcpy(&s.i64, buffer, sizeof s.i64);
  } else if (t.base == BaseType::Boolean) {
    s.b = uint8_t(small & 0xFF);
  } else if (t.base == BaseType::Integer) {
    s.i32 = int32_t(small);
  } else {
    s.u32 = uint32_t(small);
  }
  return s;
}

// Calls `function` with prepared slots; fills `result` (a 16-byte buffer) when the type has one.
static bool ffiCall(void *function, std::vector<ffi_type *> &types, std::vector<void *> &values,
                    ffi_type *resultType, unsigned char *result) {
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(types.size()), resultType, types.data()) != FFI_OK) return false;
  PluginCallScope inPlugin;
  ffi_call(&cif, FFI_FN(function), result, values.data());
  return true;
}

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
  std::vector<Value> keep;
  if (self != nullptr) {
    slots[0].value.p = self->handle();
    types.push_back(&ffi_type_pointer);
    values.push_back(&slots[0].value);
  }
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Parameter &p = d.params[i];
    Slot &slot = slots[i + 1];
    std::string error;
    if (!marshal(*this, args[i], p.type, slot, keep, error)) {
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
  ffi_type *resultType = d.result ? ffiTypeOf(*d.result) : &ffi_type_void;
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(types.size()), resultType, types.data()) != FFI_OK) {
    out.error = d.name + ": the host cannot make this call";
    return out;
  }
  // A by-reference variable owns its one reference, and the call gets the variable itself: a
  // method that stores another handle into it gives up the old one first. So the reference moves
  // from the variable into the slot for the call and back with whatever the slot holds after it.
  // A variant's slot holds the boxed value the host made for the call, which moves the same way.
  for (size_t i = 0; i < d.params.size(); ++i) {
    const TypeRef &t = d.params[i].type;
    if (!d.params[i].byRef || !isHandleType(t)) continue;
    if (t.base != BaseType::Variant || t.isArray) {
      args[i].release();
      continue;
    }
    for (Value &boxed : keep)
      if (boxed.handle() != nullptr && boxed.handle() == slots[i + 1].value.p) {
        boxed.release();
        break;
      }
  }
  alignas(16) unsigned char result[16] = {};
  pendingException_ = Value();
  {
    PluginCallScope inPlugin;
    ffi_call(&cif, FFI_FN(method.function), result, values.data());
  }
  if (d.result) out.result = unmarshal(*this, resultScalar(result, *d.result), *d.result, true);
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Parameter &p = d.params[i];
    if (p.byRef) args[i] = unmarshal(*this, slots[i + 1].value, p.type, true);
  }
  out.exception = std::move(pendingException_);
  pendingException_ = Value();
  return out;
}

CallResult Host::failed(std::string error) const {
  CallResult out;
  out.error = std::move(error);
  return out;
}

static CallResult chosen(Host &host, const MethodChoice &choice, std::vector<Value> &args, const Value *self) {
  if (choice.method == nullptr) {
    CallResult out;
    out.error = choice.error;
    return out;
  }
  return host.invoke(*choice.method, args, self);
}

CallResult Host::call(std::string_view name, std::vector<Value> &args) {
  if (name.find('.') != std::string_view::npos) return failed("no method named " + std::string(name));
  return chosen(*this, registry_.choose(name, args.size()), args, nullptr);
}

CallResult Host::callShared(std::string_view className, std::string_view name, std::vector<Value> &args) {
  return chosen(*this, registry_.chooseShared(className, name, args.size()), args, nullptr);
}

CallResult Host::callMethod(const Value &object, std::string_view name, std::vector<Value> &args) {
  const ClassInfo *cls = classOf(object.handle());
  if (cls == nullptr) return failed(std::string(name) + ": called on nil or on something that is not an object");
  return chosen(*this, registry_.chooseMethod(cls, name, args.size()), args, &object);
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
    if (p->type == BaseType::Boolean) raw.b = raw.b ? 1 : 0;
    out.result = unmarshal(*this, raw, t, false);
    return out;
  }
  Scalar self{}, param{};
  self.p = o;
  param.i64 = 0;
  memcpy(&param, &p->param, sizeof p->param);
  std::vector<ffi_type *> types{&ffi_type_pointer, intptrType()};
  std::vector<void *> values{&self, &param};
  alignas(16) unsigned char result[16] = {};
  pendingException_ = Value();
  ffiCall(p->getter, types, values, ffiTypeOf(t), result);
  out.result = unmarshal(*this, resultScalar(result, t), t, true);
  out.exception = std::move(pendingException_);
  pendingException_ = Value();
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
  std::vector<Value> keep;
  std::string error;
  if (!marshal(*this, value, t, slot, keep, error)) {
    out.error = "property " + p->name + ": " + error;
    return out;
  }
  if (cls->builtin) {
    ledger_.builtinProperties(o)[foldCase(p->name)] = value;
    return out;
  }
  if (p->directWrite) {
    unsigned char *field = reinterpret_cast<unsigned char *>(o) + cls->dataOffset + p->param;
    if (p->type == BaseType::String) {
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
  memcpy(&param, &p->param, sizeof p->param);
  std::vector<ffi_type *> types{&ffi_type_pointer, intptrType(), ffiTypeOf(t)};
  std::vector<void *> values{&self, &param, &slot.value};
  alignas(16) unsigned char result[16] = {};
  pendingException_ = Value();
  ffiCall(p->setter, types, values, &ffi_type_void, result);
  out.exception = std::move(pendingException_);
  pendingException_ = Value();
  return out;
}

}  // namespace zkthost
