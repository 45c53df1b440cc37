// What the two console classes share: the Windows console calls, which mean nothing here.
#pragma once

#include <cstdint>

// "AttachConsole(ProcessID as integer = -1) as integer": -1, whatever the argument.
int32_t rbAttachConsole(int32_t processID);
// "FreeConsole as integer": -1.
int32_t rbFreeConsole();
