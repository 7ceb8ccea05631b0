#pragma once

// The window shell on SDL: X11 or Wayland, with the window surface as the software frame buffer.

#include "base/result.hpp"
#include "player/player_app.hpp"

namespace player::open {

/// Chooses the video driver from the environment: Wayland when WAYLAND_DISPLAY or WAYLAND_SOCKET is set
/// and not empty, else X11 when DISPLAY is. A driver named in SDL_VIDEODRIVER is taken as it stands.
[[nodiscard]] base::Status select_video_driver();

/// Runs the event loop on the calling thread, which must be the main thread, with `app` as its handler,
/// until the window is closed or the player ends; the failure of the loop's creation or of the window's
/// start is the error.
[[nodiscard]] base::Status run_event_loop(PlayerApp& app);

/// Queues a press of `key` on every window, or the end of the loop; safe from any thread once the loop
/// runs. For driving the player without a keyboard.
void push_key_press(Key key);
void push_quit();

}  // namespace player::open
