#pragma once

// The player's start between loading the package and running the window: the numbering, the shared
// objects and the cache thread. Apart from open_player so a loaded package can be played from memory.

#include "base/result.hpp"
#include "player/load_package.hpp"
#include "player/player_app.hpp"

#include <cstdint>

namespace player::open {

/// Numbers the frames and cues, measures the first scene, makes the shared cache and the request queue and
/// starts the cache thread, detached. On failure the package's directory is already removed.
[[nodiscard]] base::Result<PlayerSetup> prepare_player(LoadedPackage loaded, std::uint32_t lookahead,
                                                       std::uint32_t lookback);

}  // namespace player::open
