#include "validator/child_sandbox.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

// Read by the leak sanitizer before its check at exit: a confined child has no leak check of its
// own (it would need ptrace, which the filter forbids); the host's ledger judges leaks instead.
namespace {
volatile int gLeakCheckOff = 0;
}
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return gLeakCheckOff; }

namespace zkthost {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#else
#error "the child filter knows no system-call table for this architecture"
#endif

// A small assembler for the filter: jumps are to labels, resolved when the program is done.
class Filter {
 public:
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // When the accumulator equals `value`, on to `label`; otherwise the next instruction.
  void jumpIfEqual(uint32_t value, int label) { jump(BPF_JEQ, value, label); }
  void jumpIfAtLeast(uint32_t value, int label) { jump(BPF_JGE, value, label); }
  int newLabel() {
    labels_.push_back(-1);
    return int(labels_.size()) - 1;
  }
  void place(int label) { labels_[size_t(label)] = int(code_.size()); }
  std::vector<sock_filter> finish() {
    for (const auto &[at, label] : fixups_) code_[at].jt = uint8_t(labels_[size_t(label)] - int(at) - 1);
    return code_;
  }

 private:
  void jump(uint16_t op, uint32_t value, int label) {
    fixups_.emplace_back(code_.size(), label);
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, value, 0, 0));
  }
  std::vector<sock_filter> code_;
  std::vector<int> labels_;
  std::vector<std::pair<size_t, int>> fixups_;
};

// The low 32 bits of argument `n`: the kernel reads a process id as a 32-bit int whatever the
// upper half of the register holds.
constexpr uint32_t ArgLow(int n) {
  return uint32_t(offsetof(seccomp_data, args) + size_t(n) * sizeof(uint64_t)) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}

std::vector<sock_filter> ChildFilter(pid_t self) {
  const uint32_t me = uint32_t(self), myGroup = uint32_t(-self);
  Filter f;
  const int allow = f.newLabel(), deny = f.newLabel(), selfOrGroup = f.newLabel(), selfOnly = f.newLabel(),
            groupChoice = f.newLabel();
  // A system call of another table (32-bit calls from a 64-bit process) would pass by other numbers.
  f.load(offsetof(seccomp_data, arch));
  const int nativeArch = f.newLabel();
  f.jumpIfEqual(kArch, nativeArch);
  f.ret(SECCOMP_RET_KILL_PROCESS);
  f.place(nativeArch);
  f.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  f.jumpIfAtLeast(0x40000000u, deny);  // the x32 numbers
#endif
  f.jumpIfEqual(__NR_kill, selfOrGroup);
  f.jumpIfEqual(__NR_tkill, selfOnly);
  f.jumpIfEqual(__NR_tgkill, selfOnly);
  f.jumpIfEqual(__NR_rt_sigqueueinfo, selfOnly);
  f.jumpIfEqual(__NR_rt_tgsigqueueinfo, selfOnly);
  f.jumpIfEqual(__NR_setpgid, groupChoice);
  f.jumpIfEqual(__NR_ptrace, deny);
  f.jumpIfEqual(__NR_process_vm_writev, selfOnly);  // the host reads and writes its own memory so, safely
  f.jumpIfEqual(__NR_process_vm_readv, selfOnly);
#ifdef __NR_pidfd_send_signal
  f.jumpIfEqual(__NR_pidfd_send_signal, deny);
#endif
  f.ret(SECCOMP_RET_ALLOW);
  // kill: this process (its id or 0 for its group) or its group by number.
  f.place(selfOrGroup);
  f.load(ArgLow(0));
  f.jumpIfEqual(me, allow);
  f.jumpIfEqual(0, allow);
  f.jumpIfEqual(myGroup, allow);
  f.ret(SECCOMP_RET_KILL_PROCESS);
  // The thread-directed calls and the memory calls name the process (or, for tkill, its first
  // thread) first.
  f.place(selfOnly);
  f.load(ArgLow(0));
  f.jumpIfEqual(me, allow);
  f.ret(SECCOMP_RET_KILL_PROCESS);
  // setpgid may make a group of its own (0 or the process's own id) or join this child's group.
  f.place(groupChoice);
  f.load(ArgLow(1));
  f.jumpIfEqual(0, allow);
  f.jumpIfEqual(me, allow);
  f.ret(SECCOMP_RET_KILL_PROCESS);
  f.place(deny);
  f.ret(SECCOMP_RET_KILL_PROCESS);
  f.place(allow);
  f.ret(SECCOMP_RET_ALLOW);
  return f.finish();
}

bool DropCapabilities() {
  for (int cap = 0; cap <= 63; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);  // fails without CAP_SETPCAP: none to drop
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

void ProtectParent() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

int FilterSignal() { return SIGSYS; }

std::string ConfineChild(int parent) {
  std::string missing;
  auto note = [&](const char *what) { missing += (missing.empty() ? "" : "; ") + std::string(what) + ": " + strerror(errno); };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) note("dying with the parent");
  if (getppid() != parent) _exit(127);  // the parent went before the line above took effect
  gLeakCheckOff = 1;
  // A child of the non-dumpable parent is non-dumpable too; its own core dump harms no one.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) note("no new privileges");
  if (!DropCapabilities()) note("dropping capabilities");
  std::vector<sock_filter> code = ChildFilter(getpid());
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) note("the system-call filter");
  return missing;
}

}  // namespace zkthost
