// Memory Manager relocatable blocks. A Handle is the address of a master pointer that
// holds the address of the block's bytes; an unlocked block may move whenever it is
// resized, so callers must not keep *h across SetHandleSize unless the block is locked.
//
// MemError reports the result of the calling thread's last Memory Manager call.
#ifndef ZKT_PLATFORM_MEMORY_H
#define ZKT_PLATFORM_MEMORY_H

#include "platform/mac_errors.h"
#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

// NewHandle(0) gives a valid empty block. NULL with memFullErr when the size is
// negative or cannot be provided. NewHandleClear zeroes the bytes.
ZKT_EXPORT Handle NewHandle(Size byteCount);
ZKT_EXPORT Handle NewHandleClear(Size byteCount);

// Keeps the first min(old, new) bytes. Growing an unlocked block always moves it to a
// new address; a locked block never moves, so it grows only within the room it was
// given. On failure (memFullErr; nilHandleErr for NULL) the block is left exactly as
// it was, so callers read the size back.
ZKT_EXPORT void SetHandleSize(Handle h, Size newSize);
ZKT_EXPORT Size GetHandleSize(Handle h);

ZKT_EXPORT void HLock(Handle h);
ZKT_EXPORT void HUnlock(Handle h);

// Harmless on NULL.
ZKT_EXPORT void DisposeHandle(Handle h);

ZKT_EXPORT OSErr MemError(void);


ZKT_EXTERN_C_END

#endif
