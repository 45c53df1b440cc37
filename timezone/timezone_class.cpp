/*
 * Publishes the system's GMT offset and location as a class of the plug-in. The constructor takes
 * one location record and FillTimeZone turns it into plain numbers in the instance data. Property
 * reads then only hand back what is stored there: the integers straight from their fields by
 * offset, the doubles through two getters that give 0.0 for a null object.
 */
#include "timezone/timezone_class.h"

#include <cstddef>
#include <iterator>

namespace {

#define ZONE_FIELD(field) intptr_t(offsetof(timezoneInstance, field))

const REALpropertyDefinition timezoneProperties[] = {
    REALproperty("GmtDeltaTotalseconds", "Integer", kREALdirectAccess, nullptr, ZONE_FIELD(GmtDeltaTotalseconds)),
    REALproperty("GmtDeltaSeconds", "Integer", kREALdirectAccess, nullptr, ZONE_FIELD(GmtDeltaSeconds)),
    REALproperty("GmtDeltaMinutes", "Integer", kREALdirectAccess, nullptr, ZONE_FIELD(GmtDeltaMinutes)),
    REALproperty("GmtDeltaHours", "Integer", kREALdirectAccess, nullptr, ZONE_FIELD(GmtDeltaHours)),
    REALproperty("Latitude", "Double", REALfn(ReturnLatitude), nullptr, 0),
    REALproperty("Longitude", "Double", REALfn(ReturnLongitude), nullptr, 0),
};

#undef ZONE_FIELD

}  // namespace

REALclassDefinition timezoneClass = {
    .version = kREALrecordVersion,
    .name = "TimeZoneZKT",
    .dataSize = sizeof(timezoneInstance),
    .constructor = REALfn(timezoneConstructor),
    .properties = timezoneProperties,
    .propertyCount = intptr_t(std::size(timezoneProperties)),
    .flags = kREALstandardFlags,
};

void FillTimeZone(timezoneInstance *zone, const MachineLocation &location) {
  zone->Latitude = Frac2X(location.latitude);
  zone->Longitude = Frac2X(location.longitude);
  const uint32_t low24 = uint32_t(location.gmtDelta) & 0x00FFFFFFu;
  // Bit 23 is the sign of the 24-bit value, so subtracting 2^24 extends it: 0xFFCEC8 is 16764616
  // and becomes -12600.
  const int32_t total = (low24 & 0x00800000u) ? int32_t(low24) - 0x01000000 : int32_t(low24);
  zone->GmtDeltaTotalseconds = total;
  zone->GmtDeltaHours = total / 3600;
  // Needs the hours stored just above. Division truncates toward zero, so -12600 gives -3 hours,
  // then (-12600 + 10800) / 60 = -30 minutes.
  zone->GmtDeltaMinutes = (total - zone->GmtDeltaHours * 3600) / 60;
  zone->GmtDeltaSeconds = total % 60;
}

void timezoneConstructor(REALobject object) {
  if (object == nullptr) return;
  // Zeroed first, so that a field ReadLocation leaves unset counts as 0.
  MachineLocation location{};
  ReadLocation(&location);
  FillTimeZone(TimeZoneOf(object), location);
}

double ReturnLatitude(REALobject object, intptr_t) { return object ? TimeZoneOf(object)->Latitude : 0.0; }
double ReturnLongitude(REALobject object, intptr_t) { return object ? TimeZoneOf(object)->Longitude : 0.0; }
