// A file of its own: Xlib's macros clash with the project's names.

#include "x11_errors.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <vector>

namespace player::open {
namespace {

// Sends an event to a destroyed window, then maps it, and expects only the mapping's error to
// reach the handler installed first. Xlib handlers take no context argument, so the codes collect
// in a global.
std::vector<int> failed_requests;

int record(Display*, XErrorEvent* error) {
  failed_requests.push_back(error->request_code);
  return 0;
}

TEST(X11Errors, AnEventSentToAGoneWindowIsHarmlessAndOtherErrorsGoToTheHandlerBefore) {
  const testing::XServer x;
  ASSERT_FALSE(x.display().empty());
  // Installed first, so that it is the earlier handler the other errors must reach.
  XSetErrorHandler(record);
  ignore_events_sent_to_gone_windows();
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(display, window);

  XEvent wakeup{};
  wakeup.xclient.type = ClientMessage;
  wakeup.xclient.window = window;
  wakeup.xclient.format = 32;
  XSendEvent(display, window, False, NoEventMask, &wakeup);
  XMapWindow(display, window);
  // Xlib buffers requests and errors arrive later; this waits until both have been processed.
  XSync(display, False);
  EXPECT_EQ(failed_requests, std::vector<int>{X_MapWindow});
  XCloseDisplay(display);
}

}  // namespace
}  // namespace player::open
