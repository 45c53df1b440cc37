// StdoutZKT: writing the process's standard output as bytes, and flushing it.
#include <cstdio>
#include <iterator>

#include "console/console_classes.h"
#include "console/console_shared.h"
#include "plugin/host_services.h"
#include "text/text_views.h"

namespace {

// Destroying an instance flushes what is waiting, as the stream's owner would.
void CloseWriter(REALobject) { fflush(stdout); }

void Flush() { fflush(stdout); }

// The bytes as stored, as one item, without a line end; the stream's buffer keeps them.
void WriteString(REALstring data) {
  rbData bytes(data);
  if (bytes.bytes != nullptr && bytes.length > 0) fwrite(bytes.bytes, bytes.length, 1, stdout);
}

const REALmethodDefinition WriterSharedMethods[] = {
    {REALfn(Flush), 0, "Flush", kREALstandardFlags},
    {REALfn(WriteString), 0, "Write(data as string)", kREALstandardFlags},
    {REALfn(rbAttachConsole), 0, "AttachConsole(ProcessID as integer = -1) as integer", kREALstandardFlags},
    {REALfn(rbFreeConsole), 0, "FreeConsole as integer", kREALstandardFlags},
};

}  // namespace

REALclassDefinition WriterClass = {
    .version = kREALrecordVersion,
    .name = "StdoutZKT",
    .destructor = REALfn(CloseWriter),
    .flags = kREALstandardFlags,
    .sharedMethods = WriterSharedMethods,
    .sharedMethodCount = intptr_t(std::size(WriterSharedMethods)),
};
