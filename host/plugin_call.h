// Whether the host is running a function the plug-in registered (a method, a property's getter or
// setter, a constructor or destructor) rather than its entry point: registration belongs to the
// entry point alone.
#pragma once

namespace zkthost {

// Marks the host as inside such a function for as long as it lives; scopes nest.
class PluginCallScope {
 public:
  PluginCallScope() { ++depth_; }
  ~PluginCallScope() { --depth_; }
  PluginCallScope(const PluginCallScope &) = delete;
  PluginCallScope &operator=(const PluginCallScope &) = delete;

  static bool inside() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

}  // namespace zkthost
