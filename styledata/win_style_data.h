// "DecompileWinStyleDataZKT(text as string, styles as string) as StyleDataListZKT": a text and its
// Windows style data turned into a list of style runs, one run per byte of the text.
//
// The style data is one record per text byte, with no header: a flags byte (0x01 bold, 0x02
// italic, 0x04 underline, 0x08 a font name follows, 0x10 colour bytes follow), then when 0x08 a
// length byte and that many bytes of a Mac Roman name, then when 0x10 three bytes red, blue,
// green (in that order), then a size byte. The style data alone decides how many runs there are;
// a last record that the data cuts short is dropped.
#pragma once

#include "plugin/host_services.h"

// The list (one reference for the caller), or nil for empty style data or when no run can be
// made.
REALobject DecompileWinStyleData(REALstring text, REALstring styles);
