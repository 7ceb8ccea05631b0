#pragma once

// The player's entry point: a package played in a native window until the window is closed.

#include "base/result.hpp"
#include "player/frame_cache.hpp"

#include <cstdint>
#include <filesystem>
#include <unordered_set>

namespace player::open {

/// Loads the package, numbers its frames and cues, starts the cache thread (pre-rendering `lookahead`
/// frames ahead of the playback position and keeping `lookback` behind it) and runs the window's event
/// loop on the calling thread, which must be the main thread. The extraction directory is gone on every
/// return; the cache thread may still be finishing a batch then.
[[nodiscard]] base::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                                       std::uint32_t lookback);

/// The animations' frames one after another, in package order. Fails with "package has too many frames"
/// when they do not fit 32-bit player frame numbers.
[[nodiscard]] base::Result<FrameList> build_frame_list(const Animations& animations);

/// Every scene's cue frames as player frames: counted from the player frame where the scene's animation
/// begins plus the frames of the scenes before it (32-bit, wrapping). Cues are kept as computed, also
/// those at or past the end of their scene.
[[nodiscard]] std::unordered_set<std::uint32_t> build_cues(const Animations& animations);

/// A scene side in whole pixels: rounded half away from zero, NaN and negatives giving 0, saturated.
[[nodiscard]] std::uint32_t scene_side(double side);

}  // namespace player::open
