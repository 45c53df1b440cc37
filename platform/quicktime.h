// QuickTime's Movie Toolbox, which the plug-in links as optional. QuickTime does not exist here:
// no library of this platform defines MoviesTask, so in a process without QuickTime its address
// is null, as on a Mac where the optional framework is missing. A caller tests the address first.
#ifndef ZKT_PLATFORM_QUICKTIME_H
#define ZKT_PLATFORM_QUICKTIME_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

typedef struct MovieType **Movie;

// Services every active movie once (`theMovie` null: all of them) for up to `maxMilliSecToUse`.
void MoviesTask(Movie theMovie, long maxMilliSecToUse) __attribute__((weak));

ZKT_EXTERN_C_END

#endif
