// Event Manager settings the plug-in reads from the desktop.
#ifndef ZKT_PLATFORM_EVENTS_H
#define ZKT_PLATFORM_EVENTS_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

// The double-click interval in ticks (1/60 s, rounded to nearest). It is the desktop's
// gtk-double-click-time (milliseconds) from the [Settings] group of a GTK 3
// settings.ini, looked for in, by precedence: $XDG_CONFIG_HOME (or ~/.config), each
// folder of $XDG_CONFIG_DIRS (or /etc/xdg), then the system configuration folder (/etc);
// each as <folder>/gtk-3.0/settings.ini. Without a readable setting: 500 ms, 30 ticks.
// The files are read on every call, so a changed setting is seen at once.
ZKT_EXPORT UInt32 GetDblTime(void);


ZKT_EXTERN_C_END

#endif
