// Global methods that let script code look at its own run time: class tests of objects and of
// an array's first element, an element and the upper bound of an array held in a variant, and
// the calling thread's stack.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

int32_t GetVariantArrayUboundZKT(REALobject v);
REALobject rbGetObjectArrayValue(REALobject v, int32_t index);
bool rbisaArray(REALobject v, REALstring ClassName);
bool rbisaObject(REALobject o, REALstring ClassName);
REALarray BacktraceZKT(int32_t MaxFrames, int32_t skip);
