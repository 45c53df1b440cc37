// The stand-in ApplicationServices.framework: the cursor level, mirrored on the X
// pointer when a display is reachable.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/cursor.h"

namespace {

struct CursorState {
  std::mutex mutex;
  int level = 0;
  bool obscured = false;
  bool shown = true;  // what the display was last told
  bool displayTried = false;
  // Kept open, since XFixes ties a hidden pointer to the client connection that hid it;
  // used only under the lock.
  Display *display = nullptr;
  bool watching = false;  // a thread is waiting for the mouse to move
};

CursorState &State() {
  static CursorState *const state = new CursorState;
  return *state;
}

// Opened on the first change of visibility, only when DISPLAY names one, so the library
// costs nothing on headless machines.
Display *DisplayLocked(CursorState &state) {
  if (!state.displayTried) {
    state.displayTried = true;
    const char *name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') {
      if (Display *display = XOpenDisplay(nullptr)) {
        int eventBase = 0;
        int errorBase = 0;
        if (XFixesQueryExtension(display, &eventBase, &errorBase))
          state.display = display;
        else
          XCloseDisplay(display);
      }
    }
  }
  return state.display;
}

bool PointerPosition(Display *display, int *x, int *y);
void WatchForMotion(int startX, int startY);

// Brings the display in line with the level and the obscured flag.
void ApplyLocked(CursorState &state) {
  const bool visible = state.level == 0 && !state.obscured;
  if (visible == state.shown) return;
  state.shown = visible;
  Display *display = DisplayLocked(state);
  if (display == nullptr) return;
  const Window root = DefaultRootWindow(display);
  if (visible)
    XFixesShowCursor(display, root);
  else
    XFixesHideCursor(display, root);
  XFlush(display);
  // The position is taken now, not when the watcher gets going, so motion that comes
  // before the thread runs still counts.
  int x = 0;
  int y = 0;
  if (state.obscured && !state.watching && PointerPosition(display, &x, &y)) {
    state.watching = true;
    std::thread(WatchForMotion, x, y).detach();
  }
}

bool PointerPosition(Display *display, int *x, int *y) {
  Window root;
  Window child;
  int windowX;
  int windowY;
  unsigned int mask;
  return XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &windowX,
                       &windowY, &mask) != 0;
}

// Ends an ObscureCursor when the pointer moves away from where it was.
void WatchForMotion(int startX, int startY) {
  CursorState &state = State();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(state.mutex);
    int x = startX;
    int y = startY;
    if (!state.obscured || !PointerPosition(state.display, &x, &y)) {
      state.watching = false;
      return;
    }
    if (x != startX || y != startY) {
      state.obscured = false;
      state.watching = false;
      ApplyLocked(state);
      return;
    }
  }
}

}  // namespace

void ShowCursor(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.level < 0) ++state.level;
  state.obscured = false;
  ApplyLocked(state);
}

void HideCursor(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.level;
  ApplyLocked(state);
}

void ObscureCursor(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.obscured = true;
  ApplyLocked(state);
}

int ZKTCursorLevel(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.level;
}

int ZKTCursorObscured(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.obscured ? 1 : 0;
}

void ZKTCursorMouseMoved(void) {
  CursorState &state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.obscured = false;
  ApplyLocked(state);
}
