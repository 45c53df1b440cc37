// StdinZKT and StdoutZKT: shared methods that read the process's standard input and write its
// standard output through the C library's stdin and stdout streams. Neither class has instance
// data or a constructor; both keep no state of their own between calls.
#pragma once

#include "plugin/rb_records.h"

extern REALclassDefinition ReaderClass;  // StdinZKT
extern REALclassDefinition WriterClass;  // StdoutZKT
