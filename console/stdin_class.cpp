// StdinZKT: polling, discarding and reading the process's standard input.
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "console/console_classes.h"
#include "console/console_shared.h"
#include "plugin/host_services.h"
#include "plugin/rb_encodings.h"
#include "plugin/runtime_helpers.h"

namespace {

// Whether the descriptor has bytes waiting or has reached its end, within a microsecond. A
// descriptor that fails or cannot go into a read set is never ready.
bool DescriptorReady(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval timeout{0, 1};
  return select(fd + 1, &readable, nullptr, nullptr, &timeout) == 1;
}

void CloseReader(REALobject) {}

// Discards what is waiting at the descriptor. What the stream has already buffered stays.
void Flush() {
  const int fd = fileno(stdin);
  char scratch[1024];
  while (DescriptorReady(fd)) {
    if (read(fd, scratch, sizeof scratch) <= 0) break;
  }
}

bool IsReady() { return DescriptorReady(fileno(stdin)); }

// Up to `count` bytes, as a string with no encoding; nil for none.
REALstring ReadString(int32_t count) {
  void *buffer = AllocateClearMemory(count);
  if (buffer == nullptr) return nullptr;
  const size_t got = fread(buffer, 1, size_t(count), stdin);
  REALstring result = got > 0 ? REALBuildUnicodeString(buffer, int32_t(got), kREALEncodingNone) : nullptr;
  FreeMemoryNow(buffer);
  return result;
}

int32_t rb_fgetc() { return fgetc(stdin); }

int32_t scanInteger(int32_t *value) {
  *value = 0;
  return fscanf(stdin, "%d", value);
}

int32_t scanDouble(double *value) {
  *value = 0.0;
  return fscanf(stdin, "%lf", value);
}

// One word of at most 4095 bytes; the rest of a longer word stays for the next read.
int32_t scanString(REALstring *value) {
  if (*value != nullptr) REALUnlockString(*value);
  *value = nullptr;
  char Buffer[4096];
  memset(Buffer, 0, sizeof Buffer);
  const int32_t scanned = fscanf(stdin, "%4095s", Buffer);
  const size_t length = strlen(Buffer);
  if (length > 0) *value = REALBuildUnicodeString(Buffer, int32_t(length), kREALEncodingNone);
  return scanned;
}

const REALmethodDefinition ReaderSharedMethods[] = {
    {REALfn(rbFreeConsole), 0, "FreeConsole as integer", kREALstandardFlags},
    {REALfn(rbAttachConsole), 0, "AttachConsole(ProcessID as integer = -1) as integer", kREALstandardFlags},
    {REALfn(Flush), 0, "Flush", kREALstandardFlags},
    {REALfn(IsReady), 0, "IsReady as boolean", kREALstandardFlags},
    {REALfn(ReadString), 0, "Read(count as integer) as string", kREALstandardFlags},
    {REALfn(rb_fgetc), 0, "GetCharacter as integer", kREALstandardFlags},
    {REALfn(scanInteger), 0, "ReadInteger(byref value as integer) as integer", kREALstandardFlags},
    {REALfn(scanDouble), 0, "ReadDouble(byref value as double) as integer", kREALstandardFlags},
    {REALfn(scanString), 0, "ReadString(byref value as string) as integer", kREALstandardFlags},
};

}  // namespace

REALclassDefinition ReaderClass = {
    .version = kREALrecordVersion,
    .name = "StdinZKT",
    .destructor = REALfn(CloseReader),
    .flags = kREALstandardFlags,
    .sharedMethods = ReaderSharedMethods,
    .sharedMethodCount = intptr_t(std::size(ReaderSharedMethods)),
};

int32_t rbAttachConsole(int32_t) { return -1; }
int32_t rbFreeConsole() { return -1; }
