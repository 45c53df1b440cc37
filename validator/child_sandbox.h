// What keeps a child of zkthost validate from reaching outside itself: the parent made
// untraceable, and each child confined before any plug-in code runs in it.
#pragma once

#include <string>

namespace zkthost {

// Makes this process non-dumpable, so that no process of its user without privileges (each child
// drops them) may trace it or read or write its memory. Idempotent.
void ProtectParent();

// In a freshly forked child whose process group is its own, before the plug-in runs: the child
// dies with the parent (SIGKILL), gives up every capability and may never gain any, and a
// system-call filter ends it with SIGSYS when it tries to signal any process but itself or its
// own group (kill, tkill, tgkill, the signal-queue calls, pidfd_send_signal), to trace anything
// (ptrace), to write or read any other process's memory (process_vm_writev, process_vm_readv) or
// to move a process into a group other than its own (setpgid). `parent` is the parent's id; the
// child leaves at once when that parent is already gone. The sanitizers' leak check is turned
// off in the child (it stops threads with ptrace); the host's ledger judges leaks there. Returns
// what could not be put in place, or "" when all of it was.
std::string ConfineChild(int parent);

// The signal number that ends a child the filter stopped.
int FilterSignal();

}  // namespace zkthost
