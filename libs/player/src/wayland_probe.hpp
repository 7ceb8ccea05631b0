#pragma once

// A look at the Wayland compositor before SDL connects to it.

#include <optional>

namespace player::open {

/// Whether the compositor that WAYLAND_DISPLAY names advertises an input seat. Nothing when it cannot be
/// asked: no compositor answers, or WAYLAND_SOCKET hands over a connection that can be taken only once
/// (SDL's then).
[[nodiscard]] std::optional<bool> wayland_compositor_has_seat();

}  // namespace player::open
