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
  // (the dlsDelta): bit 7 set while the offset is the larger of the two the zone has this year,
  // the other bits 0.
  SInt32 gmtDelta;
} MachineLocation;

// The location of the system's time zone, read without touching the process's environment.
// The offset is what the C library's localtime_r reports now, with TZ as it is (unset, the C
// library reads /etc/localtime). The zone's name, read once under one lock, is TZ's when TZ is
// set (a name, or the name of the zone database file it points at), else that of the file
// /etc/localtime links to, else the first line of /etc/timezone. The coordinates are the name's
// line in zone.tab, else zone1970.tab, of the zone database ($TZDIR, else /usr/share/zoneinfo);
// a name with neither follows its alias (a link inside the database or a Link line of its
// `backward` file), and posix/ and right/ in front of a name are dropped. A zone with no name
// or no line anywhere gives 0, 0.
ZKT_EXPORT void ReadLocation(MachineLocation *location);

ZKT_EXPORT double Frac2X(Fract x);

ZKT_EXTERN_C_END

#endif
