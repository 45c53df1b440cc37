// The font catalogue as the style runs use it: a font number's name and a name's number, through
// the Font Manager functions of the same names in "Carbon.framework", bound on first use
// (methods/framework_loader.h). While the catalogue is unavailable both do nothing, so callers
// start the name as empty (count byte 0) and the number as 0. These share their names with the
// functions platform/fonts.h declares, so the two headers do not go into one file.
#pragma once

#include "platform/mac_types.h"

// Fills `name`, a 256-byte buffer, with the length-prefixed Mac Roman name of the font.
void GetFontName(SInt16 fontNumber, Str255 name);
// Sets `fontNumber` to the number of the font with the length-prefixed name.
void GetFNum(ConstStr255Param name, SInt16 *fontNumber);
