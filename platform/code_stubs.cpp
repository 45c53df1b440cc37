#include "platform/code_stubs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uintptr_t kLowLimit = uintptr_t(1) << 31;

struct StubTable {
  std::mutex mutex;
  std::map<void *, void *> stubs;  // function -> its stub
};

StubTable &Stubs() {
  static StubTable *const table = new StubTable;
  return *table;
}

#if defined(__x86_64__)
// endbr64 (a no-op where indirect branches are not tracked); movabs r11, function; jmp r11.
// r11 carries no argument and need not be kept across a call, so the jump disturbs nothing the
// function receives.
size_t WriteJump(unsigned char *code, void *function) {
  static const unsigned char endbr64[] = {0xF3, 0x0F, 0x1E, 0xFA};
  memcpy(code, endbr64, 4);
  code[4] = 0x49;
  code[5] = 0xBB;
  const uintptr_t target = reinterpret_cast<uintptr_t>(function);
  memcpy(code + 6, &target, sizeof target);
  code[14] = 0x41;
  code[15] = 0xFF;
  code[16] = 0xE3;
  return 17;
}
void *MapLow(size_t size) {
  void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}
#elif defined(__aarch64__)
// ldr x16, #8; br x16; .quad function. x16 is the intra-procedure-call scratch register.
size_t WriteJump(unsigned char *code, void *function) {
  const uint32_t ldr = 0x58000050, br = 0xD61F0200;
  memcpy(code, &ldr, 4);
  memcpy(code + 4, &br, 4);
  const uintptr_t target = reinterpret_cast<uintptr_t>(function);
  memcpy(code + 8, &target, sizeof target);
  return 16;
}
// Without MAP_32BIT the low memory is asked for by a hint and taken only when granted.
void *MapLow(size_t size) {
  for (uintptr_t hint = uintptr_t(1) << 30; hint + size <= kLowLimit; hint += uintptr_t(1) << 26) {
    void *page = mmap(reinterpret_cast<void *>(hint), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (page == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(page) + size <= kLowLimit) return page;
    munmap(page, size);
  }
  return nullptr;
}
#else
size_t WriteJump(unsigned char *, void *) { return 0; }
void *MapLow(size_t) { return nullptr; }
#endif

void *MakeStub(void *function) {
  const size_t size = size_t(sysconf(_SC_PAGESIZE));
  void *page = MapLow(size);
  if (page == nullptr) return nullptr;
  auto *code = static_cast<unsigned char *>(page);
  const size_t length = WriteJump(code, function);
  if (length == 0 || reinterpret_cast<uintptr_t>(page) + length > kLowLimit ||
      mprotect(page, size, PROT_READ | PROT_EXEC) != 0) {
    munmap(page, size);
    return nullptr;
  }
  __builtin___clear_cache(reinterpret_cast<char *>(code), reinterpret_cast<char *>(code + length));
  return page;
}

}  // namespace

void *LowAddressOfFunction(void *function) {
  if (function == nullptr) return nullptr;
  // A 32-bit Integer carries a 32-bit address whole.
  if (sizeof(void *) <= sizeof(uint32_t) || reinterpret_cast<uintptr_t>(function) < kLowLimit) return function;
  StubTable &table = Stubs();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.stubs.find(function);
  if (found != table.stubs.end()) return found->second;
  void *stub = MakeStub(function);
  if (stub != nullptr) table.stubs.emplace(function, stub);
  return stub;
}
