// TimeZoneZKT: the system's offset from GMT, split into hours, minutes and seconds, and the
// location stored with it, read once when an object is made. All six properties are read-only.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"
#include "plugin/rb_records.h"
#include "platform/location.h"

// The instance data of TimeZoneZKT. The three parts of the offset carry its sign.
struct timezoneInstance {
  int32_t GmtDeltaTotalseconds;
  int32_t GmtDeltaSeconds;
  int32_t GmtDeltaMinutes;
  int32_t GmtDeltaHours;
  double Latitude;   // the location record's Fract read as a number, unscaled (1.0 is 90 degrees)
  double Longitude;
};

extern REALclassDefinition timezoneClass;

inline timezoneInstance *TimeZoneOf(REALobject object) {
  return REALinstanceData<timezoneInstance>(object, timezoneClass);
}

// Fills the instance data from a location record: the offset is the signed low 24 bits of the
// record's third word, whatever its top byte holds.
void FillTimeZone(timezoneInstance *zone, const MachineLocation &location);

void timezoneConstructor(REALobject object);
// Property getters (object, the property record's parameter, which they ignore).
double ReturnLatitude(REALobject object, intptr_t param);
double ReturnLongitude(REALobject object, intptr_t param);
