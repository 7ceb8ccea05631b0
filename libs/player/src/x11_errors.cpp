// Kept apart from the rest of the shell: Xlib's macros (Status, Bool, None) clash with ours.

#include "x11_errors.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace player::open {
namespace {

XErrorHandler next_handler = nullptr;

// SDL wakes its own waiting loop with an event sent over a second connection to the server. When the
// window is destroyed right after (Escape ends the player), the server may see the destruction first and
// answer BadWindow; Xlib's default handler would then end the process while SDL closes that connection,
// before the package's image directory is removed. Such an event has nobody left to wake.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->request_code == X_SendEvent && error->error_code == BadWindow) return 0;
  return next_handler != nullptr ? next_handler(display, error) : 0;
}

}  // namespace

void ignore_events_sent_to_gone_windows() {
  if (next_handler == nullptr) next_handler = XSetErrorHandler(on_x_error);
}

}  // namespace player::open
