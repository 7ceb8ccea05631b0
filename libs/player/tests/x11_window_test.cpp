// A file of its own: Xlib's macros clash with the project's names.

#include "x11_window.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace player::open {
namespace {

// What a window manager announces on the root window, set by hand.
void announce(Display* display, ::Window check_window, const std::vector<Atom>& supported) {
  const ::Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check_window), 1);
  XChangeProperty(display, check_window, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check_window), 1);
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported.data()),
                  static_cast<int>(supported.size()));
  XSync(display, False);
}

TEST(X11Fullscreen, OnlyALiveManagerThatListsFullScreenTakesTheRequest) {
  const testing::XServer x;
  ASSERT_FALSE(x.display().empty());
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(x11_manager_does_fullscreen(display)) << "a bare server";

  const ::Window root = DefaultRootWindow(display);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  const ::Window manager = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  announce(display, manager, {state});
  EXPECT_FALSE(x11_manager_does_fullscreen(display)) << "a manager without full screen";
  announce(display, manager, {state, fullscreen});
  EXPECT_TRUE(x11_manager_does_fullscreen(display));

  // A manager that ended leaves its check window's id behind; asking that window is an error, which
  // must neither end the process nor count as a manager.
  XDestroyWindow(display, manager);
  XSync(display, False);
  EXPECT_FALSE(x11_manager_does_fullscreen(display)) << "a manager that has gone";
  XCloseDisplay(display);
}

}  // namespace
}  // namespace player::open
