// Global methods for the mouse cursor (show, hide, hide until the mouse moves) and the platform's
// double-click interval. The cursor functions are the platform's, found by name in
// "ApplicationServices.framework" (framework_loader.h); calls pass through one for one.
#pragma once

#include <cstdint>

// The plug-in's own bindings of the platform functions of the same names: each does nothing
// while the framework or the function is unavailable. They share their names with the functions
// platform/cursor.h declares, so the two headers do not go into one file.
void ShowCursor();
void HideCursor();
void ObscureCursor();

void RBShowCursor();
void RBHideCursor();
void RBObscureCursor();
// The double-click interval in ticks of 1/60 s, as the platform gives it.
int32_t DoubleClickTime();
