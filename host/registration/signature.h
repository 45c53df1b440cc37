// A function type written as the machine sees it at a call: "i32(ptr,u32,ptr)". Handles, records
// and strings are all "ptr", enumerations count as their underlying integers, so the host's
// services and the plug-in's declarations of them can be compared although they name their types
// differently.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace zkthost {

template <typename T>
std::string machineTypeName() {
  if constexpr (std::is_void_v<T>) {
    return "void";
  } else if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else if constexpr (std::is_enum_v<T>) {
    return machineTypeName<std::underlying_type_t<T>>();
  } else {
    static_assert(std::is_arithmetic_v<T>, "a type a service cannot pass");
    std::string out(1, std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u');
    out.append(std::to_string(8 * sizeof(T)));
    return out;
  }
}

template <typename F>
struct MachineSignature;

template <typename R, typename... Args>
struct MachineSignature<R (*)(Args...)> {
  static std::string text() {
    std::string out = machineTypeName<R>();
    out.push_back('(');
    bool first = true;
    ((first ? void() : out.push_back(','), out.append(machineTypeName<std::decay_t<Args>>()), first = false), ...);
    out.push_back(')');
    return out;
  }
};

template <typename F>
std::string machineSignature() {
  return MachineSignature<F>::text();
}

}  // namespace zkthost
