// Test controls of the location stand-in: a record handed out in place of the system's, the
// instant whose offset is read, and the files the zone is named and looked up from. Only tests
// include this header.
#ifndef ZKT_PLATFORM_LOCATION_TEST_CONTROLS_H
#define ZKT_PLATFORM_LOCATION_TEST_CONTROLS_H

#include "platform/location.h"

ZKT_EXTERN_C_BEGIN

// ReadLocation hands out this record instead of reading the system; NULL reads the system again.
ZKT_EXPORT void ZKTPlatformSetLocation(const MachineLocation *location);
// The instant, in seconds since 1970, whose offset ReadLocation reports; NULL means now.
ZKT_EXPORT void ZKTPlatformSetLocationInstant(const SInt64 *unixSeconds);

// Where the zone's name and coordinates come from: the zone database folder (in place of $TZDIR
// or /usr/share/zoneinfo), the localtime link and the timezone file (in place of /etc/localtime
// and /etc/timezone). A NULL argument restores that default. These name the zone only: the
// offset stays the C library's, which reads the real files.
ZKT_EXPORT void ZKTPlatformSetTimeZoneFiles(const char *zoneinfo, const char *localtime,
                                            const char *timezone);

ZKT_EXTERN_C_END

#endif
