#include "timezone/timezone_class.h"

#include <cstddef>
#include <iterator>

namespace {

REALpropertyDefinition Property(const char *name, const char *type, REALproc getter, intptr_t field) {
  return {0, name, type, kREALpropertyFlags, getter, nullptr, field, {}};
}

const REALpropertyDefinition timezoneProperties[] = {
    Property("GmtDeltaTotalseconds", "Integer", kREALdirectAccess,
             intptr_t(offsetof(timezoneInstance, GmtDeltaTotalseconds))),
    Property("GmtDeltaSeconds", "Integer", kREALdirectAccess, intptr_t(offsetof(timezoneInstance, GmtDeltaSeconds))),
    Property("GmtDeltaMinutes", "Integer", kREALdirectAccess, intptr_t(offsetof(timezoneInstance, GmtDeltaMinutes))),
    Property("GmtDeltaHours", "Integer", kREALdirectAccess, intptr_t(offsetof(timezoneInstance, GmtDeltaHours))),
    Property("Latitude", "Double", REALfn(ReturnLatitude), 0),
    Property("Longitude", "Double", REALfn(ReturnLongitude), 0),
};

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
  const int32_t total = (low24 & 0x00800000u) ? int32_t(low24) - 0x01000000 : int32_t(low24);
  zone->GmtDeltaTotalseconds = total;
  zone->GmtDeltaHours = total / 3600;
  zone->GmtDeltaMinutes = (total - zone->GmtDeltaHours * 3600) / 60;
  zone->GmtDeltaSeconds = total % 60;
}

void timezoneConstructor(REALobject object) {
  if (object == nullptr) return;
  MachineLocation location{};
  ReadLocation(&location);
  FillTimeZone(TimeZoneOf(object), location);
}

double ReturnLatitude(REALobject object, intptr_t) { return object ? TimeZoneOf(object)->Latitude : 0.0; }
double ReturnLongitude(REALobject object, intptr_t) { return object ? TimeZoneOf(object)->Longitude : 0.0; }
