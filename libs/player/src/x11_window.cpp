/*
 * Asks the X server directly about an SDL window, through the display connection and window id
 * that SDL hands out. The size comes from one geometry request; the full-screen check reads window
 * properties and decides from them whether a live window manager supports the state. Property
 * reads go through a guard that swaps in an error handler for their duration and reports failure
 * through a flag shared by the whole file.
 */
#include "x11_window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace player::open {
namespace {

// Shared at file level because an Xlib error handler gets no user pointer; each guarded query
// clears it first.
bool x_request_failed = false;

int note_x_error(Display*, XErrorEvent*) {
  x_request_failed = true;
  return 0;
}

// Runs `query` with X errors caught rather than fatal: a window manager that ended leaves its check
// window's id on the root window, and asking a gone window is an error.
template <class Query>
bool without_x_errors(Display* display, Query query) {
  // Errors arrive asynchronously. This sync leaves those of earlier requests to the previous
  // handler, and the one after the query collects its own before that handler returns.
  XSync(display, False);
  x_request_failed = false;
  const XErrorHandler previous = XSetErrorHandler(note_x_error);
  query();
  XSync(display, False);
  XSetErrorHandler(previous);
  return !x_request_failed;
}

// Gives the items of a 32-bit property, or an empty list when it is absent, of another type or
// cannot be read.
std::vector<unsigned long> property(Display* display, ::Window window, Atom name, Atom type) {
  std::vector<unsigned long> values;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool answered = without_x_errors(display, [&] {
    // The length counts 32-bit units, so at most 4096 items are read.
    if (XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual_type, &format, &count, &after,
                           &data) != Success)
      data = nullptr;
  });
  if (answered && data != nullptr && actual_type == type && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);  // Xlib's form of 32-bit items
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

struct X11Handle {
  Display* display = nullptr;
  ::Window window = 0;
};

std::optional<X11Handle> x11_handle(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version to know the struct's layout, so it must be set before the call.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return X11Handle{info.info.x11.display, info.info.x11.window};
}

}  // namespace

std::optional<WindowSize> x11_window_size(SDL_Window* window) {
  const auto handle = x11_handle(window);
  if (!handle) return std::nullopt;
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(handle->display, handle->window, &root, &x, &y, &width, &height, &border, &depth) == 0)
    return std::nullopt;
  return WindowSize{width, height};
}

bool x11_manager_does_fullscreen(void* display_handle) {
  auto* display = static_cast<Display*>(display_handle);
  // With True an atom is looked up but not created; None means that no client has ever named it,
  // so no manager can have announced it.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", True);
  if (check == None || supported == None || fullscreen == None) return false;
  const ::Window root = DefaultRootWindow(display);
  const auto manager = property(display, root, check, XA_WINDOW);
  if (manager.size() != 1) return false;
  // A live manager's check window names itself.
  const auto echo = property(display, manager[0], check, XA_WINDOW);
  // A manager that ended may leave its window's id on the root: reading that gone window fails,
  // the list is empty and the answer is false.
  if (echo.size() != 1 || echo[0] != manager[0]) return false;
  for (const unsigned long atom : property(display, root, supported, XA_ATOM)) {
    if (atom == fullscreen) return true;
  }
  return false;
}

bool x11_needs_own_fullscreen(SDL_Window* window) {
  const auto handle = x11_handle(window);
  return handle && !x11_manager_does_fullscreen(handle->display);
}

}  // namespace player::open
