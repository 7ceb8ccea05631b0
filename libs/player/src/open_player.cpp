/*
 * Turns a package on disk into a running player. The scenes of all its animations are laid end to
 * end, and a frame's position in that one list is the number that playback, pause cues and cache
 * requests share. Scenes, list and cues are ready before the cache thread starts, and the finished
 * setup then moves into the app, which the event loop drives until it ends.
 */
#include "player/open.hpp"

#include "base/text.hpp"
#include "player/load_package.hpp"
#include "player/player_app.hpp"
#include "renderer_core/resources.hpp"
#include "sdl_shell.hpp"
#include "start.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace player::open {

using engine::animdef::SceneSelector;

// Two animations of 3 and 2 frames give (0,0) (0,1) (0,2) (1,0) (1,1), so player frame 3 is the
// first frame of the second animation.
base::Result<FrameList> build_frame_list(const Animations& animations) {
  std::uint64_t total = 0;
  for (const auto& animation : animations) total += animation.frame_count(SceneSelector::sequence());
  // Summed in 64 bits so that an excess shows here instead of wrapping: PlayerApp narrows the
  // list's size to 32 bits.
  if (total > std::numeric_limits<std::uint32_t>::max()) return base::fail("package has too many frames");
  FrameList frames;
  frames.reserve(total);
  for (std::uint64_t index = 0; index < animations.size(); ++index) {
    const std::uint32_t count = animations[index].frame_count(SceneSelector::sequence());
    for (std::uint32_t frame = 0; frame < count; ++frame) frames.emplace_back(index, frame);
  }
  return frames;
}

// Moves cues from scene-local numbers to positions in the frame list. With 10 frames in the first
// animation and scenes of 4 and 6 in the second, cue 2 of that last scene becomes 10 + 4 + 2 = 16.
std::unordered_set<std::uint32_t> build_cues(const Animations& animations) {
  std::unordered_set<std::uint32_t> cues;
  std::uint32_t base = 0;
  for (const auto& animation : animations) {
    std::uint32_t offset = 0;
    for (const auto& info : animation.scene_infos()) {
      for (const std::uint32_t cue : info.cue_frames) cues.insert(base + offset + cue);  // wraps by design
      offset += info.frame_count;
    }
    // Must be the same count that build_frame_list uses, or the cues of later animations drift
    // away from their frames.
    base += animation.frame_count(SceneSelector::sequence());
  }
  return cues;
}

std::uint32_t scene_side(double side) {
  return base::text::saturating_cast<std::uint32_t>(std::round(side));
}

base::Result<PlayerSetup> prepare_player(LoadedPackage loaded, std::uint32_t lookahead,
                                         std::uint32_t lookback) {
  // `loaded` owns the directory's guard until the setup takes it, so every failure below removes it.
  auto animations = std::make_shared<const Animations>(std::move(loaded.animations));
  if (animations->empty()) return base::fail("package contains no scenes");
  // The first frame supplies the scene size for the window, and a scene that cannot be built fails
  // here, before a thread exists.
  auto first = animations->front().build_scene(0, SceneSelector::sequence());
  if (!first) return base::fail(std::move(first).error());

  auto frames = build_frame_list(*animations);
  if (!frames) return base::fail(std::move(frames).error());
  // Playback raises a count of 0 to 1, so an empty list would leave it pointing at a frame that is
  // not there.
  if (frames->empty()) return base::fail("package has no frames to play");
  auto frame_list = std::make_shared<const FrameList>(std::move(*frames));
  auto cues = build_cues(*animations);

  auto cache = std::make_shared<SharedFrameCache>();
  auto [request_tx, request_rx] = make_request_queue();
  std::jthread cache_thread;
  try {
    // The thread gets its own copies of the shared pointers, so moving ours into the setup below
    // takes nothing from it.
    cache_thread = std::jthread(run_cache_thread, std::move(request_rx), cache, animations, frame_list,
                                lookahead, lookback);
  } catch (const std::system_error& error) {
    return base::fail(std::string("failed to spawn thread: ") + error.what());
  }

  return PlayerSetup{
      .cache_thread = std::move(cache_thread),
      .request_tx = std::move(request_tx),
      .temp_dir = std::move(loaded.temp_dir),
      .frame_list = std::move(frame_list),
      .animations = std::move(animations),
      .cues = std::move(cues),
      .cache = std::move(cache),
      .fps = loaded.config.fps,
      .scene_width = scene_side(first->width),
      .scene_height = scene_side(first->height),
      .render = {},
  };
}

base::Status open_player(const std::filesystem::path& package, std::uint32_t lookahead,
                         std::uint32_t lookback) {
  renderer_core::Resources::init();
  auto loaded = load_package(package);
  if (!loaded) return base::fail(std::move(loaded).error());
  auto setup = prepare_player(std::move(*loaded), lookahead, lookback);
  if (!setup) return base::fail(std::move(setup).error());
  // Released before returning: the request queue closes, so the cache thread ends, and the directory goes.
  PlayerApp app(std::move(*setup));
  return run_event_loop(app);
}

}  // namespace player::open
