// Three standard-stream callbacks with the signatures of the Ghostscript interpreter's
// programming interface, which take no input and swallow all output, and the global methods
// that hand out their addresses for script code to pass to such a library.
//
// The host's Integer is 32 bits wide. Where code addresses are 32 bits wide too, the Integer is
// the callback's own address, its bits unchanged: a module loaded above 2 GiB gives a negative
// Integer, which is still the address when read as unsigned. Where code addresses are wider, the
// address handed out is that of a small stub in the lowest 2 GiB that jumps to the callback
// (platform/code_stubs.h), so the Integer is positive and a usable function address whether it
// is read as signed or unsigned. The same callback always gives the same address; 0 when no such
// address can be had.
#pragma once

#include <cstdint>

extern "C" {
int gsdll_stdin(void *caller, char *buffer, int length);
int gsdll_stdout(void *caller, const char *text, int length);
int gsdll_stderr(void *caller, const char *text, int length);
}

// "ReturnInPtrZKT as Integer", "ReturnOutPtrZKT as Integer", "ReturnErrPtrZKT as Integer".
int32_t ReturnInPtr();
int32_t ReturnOutPtr();
int32_t ReturnErrPtr();
