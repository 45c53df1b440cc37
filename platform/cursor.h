// Cursor visibility, as exported by the stand-in ApplicationServices.framework. These
// functions are not part of the platform library: callers find them through CFBundle.
//
// The cursor level starts at 0. HideCursor lowers it by one; ShowCursor raises it by
// one but never above 0, and also ends an ObscureCursor. ObscureCursor hides the cursor
// until the mouse next moves and leaves the level alone. The cursor is visible when the
// level is 0 and it is not obscured. On an X display (DISPLAY set and reachable) the
// pointer is hidden and shown with it; without one only the level is kept.
#ifndef ZKT_PLATFORM_CURSOR_H
#define ZKT_PLATFORM_CURSOR_H

#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

ZKT_EXPORT void ShowCursor(void);
ZKT_EXPORT void HideCursor(void);
ZKT_EXPORT void ObscureCursor(void);

typedef void (*ShowCursorProcPtr)(void);
typedef void (*HideCursorProcPtr)(void);
typedef void (*ObscureCursorProcPtr)(void);

// Stand-in controls exported by the same library. ZKTCursorMouseMoved reports mouse
// motion (on an X display motion is also watched for while the cursor is obscured).
ZKT_EXPORT int ZKTCursorLevel(void);
ZKT_EXPORT int ZKTCursorObscured(void);
ZKT_EXPORT void ZKTCursorMouseMoved(void);

ZKT_EXTERN_C_END

#endif
