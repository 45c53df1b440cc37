// Thread facts the plug-in asks of the system.
#ifndef ZKT_PLATFORM_THREADS_H
#define ZKT_PLATFORM_THREADS_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

// Non-zero exactly on the process's initial thread, the one that ran main.
ZKT_EXPORT int pthread_main_np(void);

ZKT_EXTERN_C_END

#endif
