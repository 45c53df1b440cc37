// "DecompileMacStyleDataZKT(text as string, styles as string) as StyleDataListZKT": a text and its
// Macintosh style run table turned into a list of style runs, each with its own stretch of text.
//
// The run table is read as stored, its numbers in the machine's byte order: a signed 16-bit
// count N, then N records of 20 bytes (start in the text, line height, ascent, font number, face
// word, size, red, green, blue). A run ends where the next one starts, the last at the text's
// end. Only records wholly inside the style data are read; when N promises more, the last record
// present ends at the text's end.
#pragma once

#include "plugin/host_services.h"

// The list (one reference for the caller), or nil for style data shorter than one record, a
// count below 1, or when no run can be made.
REALobject DecompileMacStyleData(REALstring text, REALstring styles);
