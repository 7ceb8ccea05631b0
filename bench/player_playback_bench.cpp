// Sustained playback rate of the player window at 1920x1080: a 60 fps package of moving, fading shapes
// played forward, with the cache thread pre-rendering (30 ahead, 30 behind) and, as the baseline, without
// it (every frame rendered on the window's thread). Needs an X display whose screen is 3840x2160, so the
// window opens at half of it: run bench/player_playback.sh.

#include "player/player_app.hpp"
#include "renderer_core/resources.hpp"
#include "sdl_shell.hpp"
#include "start.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace player::open;
using std::chrono::duration;

constexpr std::uint32_t kFrames = 1800;  // 30 s at 60 fps: never reaches the end while measured

std::string animation_json() {
  constexpr const char* kColours[] = {"#e4572e", "#29335c", "#f3a712", "#669bbc"};
  std::string nodes;
  std::string roots;
  for (int i = 0; i < 48; ++i) {
    const int x0 = 40 + (i % 12) * 150;
    const int y0 = 60 + (i / 12) * 240;
    nodes += fmt::format(
        R"({}{{"id":{},"kind":"{}","x":{{"values":[{{"frame":0,"value":{},"tr":"S"}},{{"frame":{},"value":{},"tr":"L"}}]}},)"
        R"("y":{{"values":[{{"frame":0,"value":{},"tr":"S"}},{{"frame":{},"value":{},"tr":"L"}}]}},)"
        R"("width":110,"height":110,"z_level":{},"fill_color":"{}","stroke_color":"#000000","stroke_width":3,)"
        R"("alpha":{{"values":[{{"frame":0,"value":0.3,"tr":"S"}},{{"frame":{},"value":1,"tr":"L"}}]}}}})",
        i ? "," : "", i + 1, i % 2 ? "rect" : "ellipse", x0, kFrames - 1, x0 + 120, y0, kFrames - 1, y0 + 60,
        i % 3, kColours[i % 4], kFrames - 1);
    roots += fmt::format("{}{}", i ? "," : "", i + 1);
  }
  return fmt::format(R"({{"scene":{{"name":"Bench","frames":{},"children":[{}],"fill_color":"#f4f1ea",)"
                     R"("cues":[],"width":1920,"height":1080}},"nodes":[{}]}})",
                     kFrames, roots, nodes);
}

void play(benchmark::State& state, std::uint32_t lookahead, std::uint32_t lookback) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display: run bench/player_playback.sh");
    return;
  }
  renderer_core::Resources::init();
  const std::string json = animation_json();
  for (auto _ : state) {
    auto parsed = engine::animdef::AnimationDef::from_json(json);
    auto dir = base::fs::TempDirGuard::create("tarnivolk-bench-");
    if (!parsed || !dir) {
      state.SkipWithError("cannot make the package");
      return;
    }
    LoadedPackage loaded{{{"scenes/s0.json"}, 60, {}}, {}, std::move(*dir)};
    loaded.animations.push_back(std::move(*parsed));
    auto setup = prepare_player(std::move(loaded), lookahead, lookback);
    if (!setup) {
      state.SkipWithError(setup.error().message.c_str());
      return;
    }
    PlayerApp app(std::move(*setup));

    // Opens paused for two seconds, as a presenter starting to speak would leave it (time for the first
    // frames ahead to be drawn), then plays: one second of warming up, then five measured.
    double fps = 0;
    double from_cache = 0;
    std::thread driver([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      push_key_press(Key::arrow_right);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto t0 = Clock::now();
      const auto p0 = app.stats().presented.load();
      const auto c0 = app.stats().from_cache.load();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const auto p1 = app.stats().presented.load();
      const auto c1 = app.stats().from_cache.load();
      fps = static_cast<double>(p1 - p0) / duration<double>(Clock::now() - t0).count();
      from_cache = p1 > p0 ? static_cast<double>(c1 - c0) / static_cast<double>(p1 - p0) : 0;
      push_quit();
    });
    const auto ran = run_event_loop(app);
    driver.join();
    if (!ran) {
      state.SkipWithError(ran.error().message.c_str());
      return;
    }
    state.counters["fps"] = fps;
    state.counters["from_cache"] = from_cache;
  }
}

void BM_PlaybackPrerendered(benchmark::State& state) {
  play(state, 30, 30);
}
void BM_PlaybackDirectOnly(benchmark::State& state) {
  play(state, 0, 0);
}

BENCHMARK(BM_PlaybackPrerendered)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlaybackDirectOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
