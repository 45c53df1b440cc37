// The Script Manager's location record, read from the system's time zone, and the Fract
// arithmetic the record needs.
#ifndef ZKT_PLATFORM_LOCATION_H
#define ZKT_PLATFORM_LOCATION_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

// A signed fixed-point number with 30 fraction bits: 0x40000000 is 1.0.
typedef SInt32 Fract;

typedef struct MachineLocation {
  // Degrees / 90 as Fracts (1.0 is 90 degrees); north and east are positive.
  Fract latitude;
  Fract longitude;
  // Low 24 bits: the current offset from GMT in seconds, signed, summer time included. Top byte
  // (the dlsDelta): bit 7 set while summer time is in effect, the other bits 0.
  SInt32 gmtDelta;
} MachineLocation;

// The location of the system's time zone. The zone is TZ when it is set (a name from the zone
// database or a POSIX rule), else the zone /etc/localtime holds (its link names it), else the
// name in /etc/timezone, else UTC. The offset is what localtime_r reports for that zone now.
// The coordinates are the zone's in the database's zone1970.tab ($TZDIR, else
// /usr/share/zoneinfo); a zone without a name or without a line there gives 0, 0.
ZKT_EXPORT void ReadLocation(MachineLocation *location);

ZKT_EXPORT double Frac2X(Fract x);

// --- Stand-in controls for tests.

// ReadLocation hands out this record instead of reading the system; NULL reads the system again.
ZKT_EXPORT void ZKTPlatformSetLocation(const MachineLocation *location);
// The instant, in seconds since 1970, whose offset ReadLocation reports; NULL means now.
ZKT_EXPORT void ZKTPlatformSetLocationInstant(const SInt64 *unixSeconds);
// The folder holding localtime and timezone in place of /etc; NULL restores /etc.
ZKT_EXPORT void ZKTPlatformSetTimeZoneFolder(const char *path);

ZKT_EXTERN_C_END

#endif
