// Helpers every method shares, built on the host wrappers: raising host exceptions by class name,
// building host strings and memory blocks from bytes, class tests by name, zero-filled and
// relocatable memory, typed array access, a variant's type code and the main-thread test.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"
#include "platform/mac_types.h"

// Raises an exception of the named class ("RuntimeException" when the host knows no such class)
// carrying `message` as its Message, built as ASCII. Raising does not leave the caller: the host
// delivers the exception once the plug-in function has returned.
void RaiseException(const char *className, const char *message, uint32_t encoding);

// A new host string of `length` bytes tagged `encoding`, one reference for the caller, or nil.
// UTF-16 (0x00000100) and UTF-32 (0x0C000100) input comes back converted to UTF-8 and tagged so.
REALstring REALBuildUnicodeString(const void *bytes, int32_t length, uint32_t encoding);

// A new memory block holding a copy of the bytes, or nil. Raises OutOfMemoryException when the
// host cannot make the block.
REALmemoryBlock REALBuildMemoryblock(const void *bytes, int32_t length);

// Whether the object belongs to the named class or a subclass of it; false for nil and for a name
// the host does not know.
bool REALObjectIsA(REALobject object, const char *className);

void ClearMemory(void *address, uint32_t count);
// A zero-filled block, or null for a negative size and for 2^31 bytes or more.
void *AllocateClearMemory(int64_t size);
// The same without the zero fill, for work buffers whose every byte is written before it is
// read. Also given back with FreeMemoryNow.
void *AllocateMemory(int64_t size);
void FreeMemoryNow(void *address);

// Relocatable blocks for growable buffers.
Handle allocateHandle(int64_t size);
// The same block, or nil once it has been disposed of (a size below 0 or from 0x7FFFFFF1 on).
// Whether the size was reached is read back with getHandleSize.
Handle resizeHandle(Handle handle, int64_t size);
int64_t getHandleSize(Handle handle);
void *lockHandle(Handle handle);
void unlockHandle(Handle handle);
void freeHandle(Handle handle);

// Typed names for the host's array handle. REALGetArrayUBound, REALGetArrayValue and
// REALInsertArrayValue (host_services.h) take them as they are.
using _REALarrayObject = REALarray;
using _REALarrayString = REALarray;

// A new string array with elements 0 to `upperBound`.
inline _REALarrayString REALCreateArrayString(int32_t upperBound) {
  return REALCreateArray(kREALArrayTypeString, upperBound);
}

// The host's VarType code of a variant (9 an object, 0x1000 added for arrays).
int32_t GetVariantType(REALobject variant);

bool isMainThread();
