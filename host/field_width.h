// Field widths and element types now come from the table of declared types; this name is kept
// for the files that still include it.
#pragma once

#include "host/types.h"
