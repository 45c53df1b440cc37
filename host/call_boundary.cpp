#include "host/call_boundary.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "host/handles/ledger.h"
#include "host/starting_state.h"

namespace zkthost {
namespace {

// How deep this thread is in calls of functions the plug-in registered.
thread_local int tRegisteredDepth = 0;
// How deep this thread is in any call into the plug-in, the entry point included.
thread_local int tDepth = 0;
// The innermost call in progress, for the exit handler, which may run on any thread.
std::atomic<const CallBoundary *> gInnermost{nullptr};
// Set in a child forked during a call: the child is not the host, and stops when it comes back
// (its output refused meanwhile, starting_state.h).
volatile sig_atomic_t gForkedDuringCall = 0;
void (*gFlushBeforeReport)() = nullptr;

void afterForkInChild() {
  if (tDepth > 0) gForkedDuringCall = 1;
  else adoptThisProcess();  // a child the host made on purpose, such as the validator's
}

void writeErrors(const std::string &text) { writeAll(startingErrors(), text.data(), text.size()); }

// exit() while a call is in progress: the plug-in ended the process under the host. The host's
// report is made here and the process ends with the status of a fault. A child forked during a
// call ends with the status it asked for and without flushing the host's buffered output, which
// its parent prints.
void onExit(int status, void *) {
  if (gForkedDuringCall || !inHostProcess()) _exit(status);
  const CallBoundary *call = gInnermost.load();
  if (call == nullptr) return;
  if (gFlushBeforeReport != nullptr) gFlushBeforeReport();
  call->ledger().fault("the plug-in ended the process during " + call->description() + " (exit status " +
                       std::to_string(status) + ")");
  writeErrors("zkthost: the host found faults:\n" + call->ledger().report());
  _exit(3);
}

// The name of the exception in flight, as its type is written in C++.
std::string exceptionName() {
  const std::type_info *type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "an exception";
  int status = 0;
  char *readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type->name();
  free(readable);
  return name;
}

}  // namespace

void watchCallsIntoThePlugin() {
  static const bool watching = [] {
    takeStartingState();
    pthread_atfork(nullptr, nullptr, &afterForkInChild);
    on_exit(&onExit, nullptr);
    return true;
  }();
  (void)watching;
}

CallBoundary::CallBoundary(Ledger &ledger, const char *what, std::string_view name)
    : ledger_(ledger), what_(what), name_(name), outer_(gInnermost.load(std::memory_order_relaxed)),
      registered_(what != kEntryPoint) {
  ++tDepth;
  if (registered_) ++tRegisteredDepth;
  gInnermost.store(this, std::memory_order_relaxed);
}

CallBoundary::~CallBoundary() {
  if (gForkedDuringCall) [[unlikely]]
    forkedChildReturned();
  gInnermost.store(outer_, std::memory_order_relaxed);
  if (registered_) --tRegisteredDepth;
  --tDepth;
}

bool CallBoundary::insideRegisteredFunction() { return tRegisteredDepth > 0; }

std::string CallBoundary::description() const { return std::string(what_) + " " + std::string(name_); }

void CallBoundary::beforeEndedReport(void (*flush)()) { gFlushBeforeReport = flush; }

void CallBoundary::escaped() {
  std::string what;
  try {
    throw;
  } catch (const std::exception &e) {
    what = exceptionName();
    if (what != e.what()) what += std::string(": ") + e.what();
  } catch (...) {
    what = exceptionName();
  }
  ledger_.fault(description() + ": a C++ exception left the plug-in (" + what + ")");
}

void CallBoundary::forkedChildReturned() const {
  // Written directly: the host's writer refuses to write from a child that is not the host.
  const std::string message =
      "zkthost: " + description() + " forked the process, and the child came back into the host; the child stops here\n";
  ssize_t ignored = write(startingErrors(), message.data(), message.size());
  (void)ignored;
  _exit(3);
}

}  // namespace zkthost
