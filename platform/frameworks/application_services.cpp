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
  Display *display = nullptr;  // kept open: XFixes hides the pointer per client connection
  bool watching = false;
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

void WatchForMotion();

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
  if (state.obscured && !state.watching) {
    state.watching = true;
    std::thread(WatchForMotion).detach();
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

// Ends an ObscureCursor when the pointer moves. Polls on a connection of its own, so the
// shared connection is only ever used under the state's lock.
void WatchForMotion() {
  CursorState &state = State();
  Display *display = XOpenDisplay(nullptr);
  int startX = 0;
  int startY = 0;
  const bool canWatch = display != nullptr && PointerPosition(display, &startX, &startY);
  for (;;) {
    if (canWatch) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(state.mutex);
    bool done = !canWatch || !state.obscured;
    if (!done) {
      int x = startX;
      int y = startY;
      if (!PointerPosition(display, &x, &y)) {
        done = true;
      } else if (x != startX || y != startY) {
        state.obscured = false;
        ApplyLocked(state);
        done = true;
      }
    }
    if (done) {
      state.watching = false;
      break;
    }
  }
  if (display != nullptr) XCloseDisplay(display);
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
