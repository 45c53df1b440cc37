// Font Manager family numbers, as exported by the stand-in Carbon.framework. These
// functions are not part of the platform library: callers find them through CFBundle.
//
// The families are the classic Macintosh ones. Number 0 is the system font and reports
// "Chicago"; number 1 is the application font and reports the family it stands for,
// "Geneva". Looking a name up gives the family's own number, so "Geneva" gives 3, never
// 1, and "Chicago" gives 0. Names are compared without regard to ASCII case. An unknown
// number gives an empty name (count byte 0); an unknown name gives 0.
#ifndef ZKT_PLATFORM_FONTS_H
#define ZKT_PLATFORM_FONTS_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

enum {
  systemFont = 0,
  applFont = 1,
  kFontIDNewYork = 2,
  kFontIDGeneva = 3,
  kFontIDMonaco = 4,
  kFontIDVenice = 5,
  kFontIDLondon = 6,
  kFontIDAthens = 7,
  kFontIDSanFrancisco = 8,
  kFontIDToronto = 9,
  kFontIDCairo = 11,
  kFontIDLosAngeles = 12,
  kFontIDTimes = 20,
  kFontIDHelvetica = 21,
  kFontIDCourier = 22,
  kFontIDSymbol = 23,
  kFontIDMobile = 24
};

ZKT_EXPORT void GetFontName(SInt16 familyID, Str255 name);
ZKT_EXPORT void GetFNum(ConstStr255Param name, SInt16 *familyID);

typedef void (*GetFontNameProcPtr)(SInt16 familyID, Str255 name);
typedef void (*GetFNumProcPtr)(ConstStr255Param name, SInt16 *familyID);

ZKT_EXTERN_C_END

#endif
