#pragma once

// What the X server knows of a window that SDL may not: its real size, and whether a window manager is
// there to make it full screen. Apart from the shell: Xlib's macros clash with the project's names.

#include "player/player_app.hpp"

#include <optional>

struct SDL_Window;

namespace player::open {

/// The window's inner size as the X server has it; nothing when it is no X11 window or the server does not
/// answer.
[[nodiscard]] std::optional<WindowSize> x11_window_size(SDL_Window* window);

/// True when the window is an X11 window and no running window manager takes _NET_WM_STATE_FULLSCREEN
/// requests: SDL then believes the window full screen while it keeps its size, so the player moves and
/// sizes it over the monitor itself.
[[nodiscard]] bool x11_needs_own_fullscreen(SDL_Window* window);

/// The check itself on a display connection (`display` is an Xlib Display*): a window manager that
/// announces itself through _NET_SUPPORTING_WM_CHECK, is still alive, and lists _NET_WM_STATE_FULLSCREEN
/// in _NET_SUPPORTED.
[[nodiscard]] bool x11_manager_does_fullscreen(void* display);

}  // namespace player::open
