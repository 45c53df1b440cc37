// The one boundary every call into the plug-in passes (its entry point, methods, property getters
// and setters, constructors and destructors): a C++ exception stops there as a fault naming the
// call, exit() during the call is reported as a fault, and a child the call forked stops as soon
// as it comes back. The boundary is cheap: it sets a few words and reads one flag; the host does
// not otherwise depend on what a plug-in can change in the process (starting_state.h).
#pragma once

#include <string>
#include <string_view>

namespace zkthost {

class Ledger;

class CallBoundary {
 public:
  // The `what` of a call of the plug-in's entry point.
  static inline constexpr char kEntryPoint[] = "the entry point";

  // `what` says what kind of function is called ("method", "the constructor of class"), `name`
  // which; both outlive the call.
  CallBoundary(Ledger &ledger, const char *what, std::string_view name);
  ~CallBoundary();
  CallBoundary(const CallBoundary &) = delete;
  CallBoundary &operator=(const CallBoundary &) = delete;

  // Runs `call`; false, and a fault naming the call, when a C++ exception left it.
  template <typename Call>
  bool run(Call &&call) {
    try {
      call();
      return true;
    } catch (...) {
      escaped();
      return false;
    }
  }

  // Whether this thread is inside a call into a function the plug-in registered (not its entry
  // point, which is where registration belongs).
  static bool insideRegisteredFunction();
  // "method GetHash32ZKT", "the constructor of class Foo", ...
  std::string description() const;
  Ledger &ledger() const { return ledger_; }

  // What runs before the report of a plug-in that ended the process during a call: zkthost hands
  // what it printed so far to the system. Set once, before the plug-in is loaded.
  static void beforeEndedReport(void (*flush)());

 private:
  void escaped();
  void forkedChildReturned() const;

  Ledger &ledger_;
  const char *what_;
  std::string_view name_;
  const CallBoundary *outer_;
  bool registered_;
};

// Sets up the process-wide watch once per process (the exit and fork handlers); the host calls it
// when it is made, before it loads a plug-in.
void watchCallsIntoThePlugin();

}  // namespace zkthost
