// The tarnivolk command playing a package in a real window on a private Xvfb server, driven through the
// X test extension (xdotool) and checked on screenshots (ImageMagick's import).

#include "base/fs.hpp"
#include "base/process.hpp"
#include "eventually.hpp"
#include "support/animations.hpp"
#include "support/weston.hpp"
#include "support/x_server.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace player::open {
namespace {

using namespace std::chrono_literals;
using base::process::Command;
using base::process::Stdio;
using testing::scene_json;
using testing::sequence_json;
using testing::XServer;

const std::string kTarnivolk = test_paths::binary_dir() + "/libs/server/tarnivolk";

// The limit only counts when something fails: a loaded machine (the whole suite at once, two processors)
// can take many seconds to start a sanitized player. Each probe runs a program, hence the slower pace.
constexpr auto kProbeLimit = 60s;
constexpr auto kProbePace = 50ms;

// Environment for the command: this display only, and a private temporary directory.
std::vector<std::pair<std::string, std::string>> player_env(const std::string& display,
                                                            const std::filesystem::path& tmp) {
  return {{"DISPLAY", display},    {"WAYLAND_DISPLAY", ""},  {"WAYLAND_SOCKET", ""},
          {"SDL_VIDEODRIVER", ""}, {"TMPDIR", tmp.string()}, {"TARNIVOLK_LOG", "warn"}};
}

bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_empty(dir);
}

// The player's window on this server, once it has opened; empty when none opens in time.
std::string player_window(const XServer& x) {
  std::string window;
  (void)base::testing::eventually(  // an empty name tells the caller
      kProbeLimit,
      [&] {
        const auto found = x.run({"xdotool", "search", "--name", "^Tarnivolk Player$"});
        if (found && !found->empty()) window = found->substr(0, found->find('\n'));
        return !window.empty();
      },
      kProbePace);
  return window;
}

// How the player ended, once it has; nothing when it runs on past the time allowed.
std::optional<base::process::ExitStatus> exit_of(base::process::Child& player) {
  std::optional<base::process::ExitStatus> status;
  (void)base::testing::eventually(  // no status tells the caller
      kProbeLimit,
      [&] {
        if (auto polled = player.try_wait(); polled && *polled) status = **polled;
        return status.has_value();
      },
      kProbePace);
  return status;
}

struct Workspace {
  base::fs::TempDirGuard root = std::move(*base::fs::TempDirGuard::create("player-window-test-"));
  std::filesystem::path package = root.path() / "talk.tvpkg";
  std::filesystem::path tmp = root.path() / "tmp";
  Workspace() { std::filesystem::create_directory(tmp); }
};

// `tarnivolk play` of the workspace's package on this server.
base::Result<base::process::Child> play(const Workspace& ws, const XServer& x) {
  return base::process::spawn(Command{.argv = {kTarnivolk, "play", ws.package.string()},
                                      .env = player_env(x.display(), ws.tmp),
                                      .stdin_mode = Stdio::null,
                                      .stdout_mode = Stdio::null});
}

TEST(PlayerCommand, PlaysAPackageInAWindowAndStopsAtItsCue) {
  Workspace ws;
  // Player frame 0 is red; frames 1 to 3 green, with a cue on the first of them; frames 4 and 5 blue.
  testing::write_package(
      ws.package,
      {sequence_json({scene_json(1, {}, "#ff0000", 320, 240)}),
       sequence_json({scene_json(3, {0}, "#00ff00", 320, 240), scene_json(2, {}, "#0000ff", 320, 240)})},
      10);
  XServer x;
  ASSERT_FALSE(x.display().empty());
  auto player = play(ws, x);
  ASSERT_TRUE(player) << player.error().message;

  const std::string window = player_window(x);
  ASSERT_FALSE(window.empty()) << "no window titled Tarnivolk Player";
  EXPECT_FALSE(empty_dir(ws.tmp)) << "the images' directory lives while the player runs";

  // The window is half the 640x480 screen; its centre pixel shows the frame.
  const auto centre = [&] {
    return x.run({"import", "-window", window, "-crop", "1x1+160+120", "-depth", "8", "txt:-"}).value_or("");
  };
  const auto shows = [&](const std::string& colour) {
    return base::testing::eventually(
        kProbeLimit, [&] { return centre().find(colour) != std::string::npos; }, kProbePace);
  };
  EXPECT_TRUE(shows("#FF0000")) << centre();

  ASSERT_TRUE(x.run({"xdotool", "windowfocus", "--sync", window}));
  ASSERT_TRUE(x.run({"xdotool", "key", "Right"}));
  EXPECT_TRUE(shows("#00FF00")) << centre();
  std::this_thread::sleep_for(500ms);  // five intervals at 10 fps: only a cue keeps it here
  EXPECT_NE(centre().find("#00FF00"), std::string::npos) << "playback stops at the cue";

  ASSERT_TRUE(x.run({"xdotool", "key", "Right"}));
  EXPECT_TRUE(shows("#0000FF")) << centre();

  ASSERT_TRUE(x.run({"xdotool", "key", "Escape"}));
  const auto status = exit_of(*player);
  ASSERT_TRUE(status) << "Escape ends the player";
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_TRUE(empty_dir(ws.tmp)) << "no temporary directory remains";
}

// A screenshot as 8-bit RGB, from ImageMagick's PPM output.
struct Shot {
  int width = 0;
  int height = 0;
  std::string rgb;
  [[nodiscard]] std::string at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return "outside";
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (std::size_t(y) * width + x) * 3;
    return fmt::format("#{:02X}{:02X}{:02X}", p[0], p[1], p[2]);
  }
};

std::optional<Shot> screenshot(const XServer& x, const std::string& window) {
  const auto ppm = x.run({"import", "-window", window, "-depth", "8", "ppm:-"});
  if (!ppm) return std::nullopt;
  std::istringstream in(*ppm);
  std::string magic;
  Shot shot;
  int max = 0;
  if (!(in >> magic >> shot.width >> shot.height >> max) || magic != "P6" || max != 255) return std::nullopt;
  in.get();
  shot.rgb = ppm->substr(static_cast<std::size_t>(in.tellg()));
  if (shot.rgb.size() != std::size_t(shot.width) * shot.height * 3) return std::nullopt;
  return shot;
}

// The corner marks and the centre of the marked frame below, as seen in a picture of width × height
// showing that frame at full size.
std::vector<std::pair<std::string, std::string>> marks_seen(const Shot& shot) {
  const int w = shot.width;
  const int h = shot.height;
  const int m = w / 64;  // inside the 20 × 20 marks of a 320-wide frame at any scale from 1
  return {{"top left", shot.at(m, m)},
          {"top right", shot.at(w - 1 - m, m)},
          {"bottom left", shot.at(m, h - 1 - m)},
          {"bottom right", shot.at(w - 1 - m, h - 1 - m)},
          {"centre", shot.at(w / 2, h / 2)}};
}
const std::vector<std::pair<std::string, std::string>> kMarks = {{"top left", "#FF0000"},
                                                                 {"top right", "#00FF00"},
                                                                 {"bottom left", "#0000FF"},
                                                                 {"bottom right", "#FFFF00"},
                                                                 {"centre", "#FF00FF"}};

std::string rect(int id, int x, int y, int side, const std::string& fill) {
  return fmt::format(R"({{"id":{},"kind":"rect","x":{},"y":{},"width":{},"height":{},"z_level":0,)"
                     R"("fill_color":"{}","stroke_color":"#000000","stroke_width":0,"alpha":1}})",
                     id, x, y, side, side, fill);
}

TEST(PlayerCommand, FullScreenWithoutAWindowManagerShowsTheWholeFrameAndEscapeBringsTheWindowBack) {
  Workspace ws;
  // A 320 × 240 frame (the screen's shape) with a mark in each corner and one in the centre.
  const std::string marked = fmt::format(
      R"([{{"scene":{{"name":"m","frames":2,"width":320,"height":240,"fill_color":"#808080","cues":[],)"
      R"("children":[1,2,3,4,5]}},"nodes":[{},{},{},{},{}]}}])",
      rect(1, 0, 0, 20, "#ff0000"), rect(2, 300, 0, 20, "#00ff00"), rect(3, 0, 220, 20, "#0000ff"),
      rect(4, 300, 220, 20, "#ffff00"), rect(5, 140, 100, 40, "#ff00ff"));
  testing::write_package(ws.package, {marked}, 10);
  XServer x;  // a bare server: no window manager
  ASSERT_FALSE(x.display().empty());
  auto player = play(ws, x);
  ASSERT_TRUE(player) << player.error().message;
  const std::string window = player_window(x);
  ASSERT_FALSE(window.empty()) << "no window titled Tarnivolk Player";

  // Polls a picture until it is `width` × `height` and shows every mark; the last one seen is kept.
  std::optional<Shot> seen;
  const auto shows_marks = [&](const std::string& target, int width, int height) {
    return base::testing::eventually(
        kProbeLimit,
        [&] {
          seen = screenshot(x, target);
          return seen && seen->width == width && seen->height == height && marks_seen(*seen) == kMarks;
        },
        kProbePace);
  };
  const auto describe = [&] {
    if (!seen) return std::string("no screenshot");
    return fmt::format("{}x{}: {}", seen->width, seen->height, fmt::join(marks_seen(*seen), ", "));
  };

  ASSERT_TRUE(shows_marks(window, 320, 240)) << "windowed at half the screen: " << describe();
  ASSERT_TRUE(x.run({"xdotool", "windowfocus", "--sync", window}));
  ASSERT_TRUE(x.run({"xdotool", "key", "F5"}));
  EXPECT_TRUE(shows_marks("root", 640, 480)) << "the whole frame over the whole screen: " << describe();
  EXPECT_TRUE(shows_marks(window, 640, 480)) << describe();

  ASSERT_TRUE(x.run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(shows_marks(window, 320, 240)) << "the windowed picture whole again: " << describe();
  EXPECT_FALSE(player->try_wait().value_or(std::nullopt)) << "the first Escape only leaves full screen";

  ASSERT_TRUE(x.run({"xdotool", "key", "Escape"}));
  const auto status = exit_of(*player);
  ASSERT_TRUE(status) << "Escape ends the player";
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_TRUE(empty_dir(ws.tmp));
}

// Where `colour` covers a picture: the smallest box around it and how many pixels have it.
struct Patch {
  int left = 0, top = 0, width = 0, height = 0;
  long pixels = 0;
};
Patch patch_of(const Shot& shot, const std::string& colour) {
  const unsigned long rgb = std::stoul(colour.substr(1), nullptr, 16);
  const auto* pixels = reinterpret_cast<const unsigned char*>(shot.rgb.data());
  int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1;
  Patch patch;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned char* p = pixels + (std::size_t(y) * shot.width + x) * 3;
      if ((static_cast<unsigned long>(p[0]) << 16 | p[1] << 8 | p[2]) != rgb) continue;
      ++patch.pixels;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (patch.pixels > 0) patch = {x0, y0, x1 - x0 + 1, y1 - y0 + 1, patch.pixels};
  return patch;
}

TEST(PlayerCommand, PlaysAPackageThroughWaylandAndQuitsCleanly) {
  Workspace ws;
  testing::write_package(
      ws.package,
      {sequence_json({scene_json(1, {}, "#ff0000", 320, 240), scene_json(1, {}, "#00ff00", 320, 240)})}, 10);
  // Weston's headless backend offers no input seat; its X11 backend takes this server's keyboard as one,
  // and its output is a window here to take screenshots of.
  XServer x;
  ASSERT_FALSE(x.display().empty());
  testing::Weston weston({"--backend=x11-backend.so", "--width=640", "--height=480"}, x.display());
  ASSERT_FALSE(weston.socket().empty());
  auto env = weston.client_env();
  env.insert(env.end(),
             {{"SDL_VIDEODRIVER", "wayland"}, {"TMPDIR", ws.tmp.string()}, {"TARNIVOLK_LOG", "warn"}});
  auto player = base::process::spawn(Command{.argv = {kTarnivolk, "play", ws.package.string()},
                                             .env = env,
                                             .stdin_mode = Stdio::null,
                                             .stdout_mode = Stdio::null,
                                             .stderr_mode = Stdio::null});
  ASSERT_TRUE(player) << player.error().message;

  // The window opens at half the compositor's output, the frame filling it (but where the compositor's
  // pointer lies over it); its centre shows the frame.
  Patch seen;
  const auto window_shows = [&](const std::string& colour, std::chrono::milliseconds limit = kProbeLimit) {
    return base::testing::eventually(
        limit,
        [&] {
          const auto shot = screenshot(x, "root");
          if (!shot) return false;
          seen = patch_of(*shot, colour);
          return seen.width == 320 && seen.height == 240 && seen.pixels > 320 * 240 * 95 / 100 &&
                 shot->at(seen.left + 160, seen.top + 120) == colour;
        },
        kProbePace);
  };
  const auto describe = [&] {
    return fmt::format("{}x{}+{}+{}, {} pixels", seen.width, seen.height, seen.left, seen.top, seen.pixels);
  };
  EXPECT_TRUE(window_shows("#FF0000")) << describe();

  // Weston names its output window through _NET_WM_NAME only, which xdotool's name search does not read.
  const auto compositor = x.run({"xdotool", "search", "--class", "^Weston Compositor$"});
  ASSERT_TRUE(compositor && !compositor->empty());
  const std::string output_window = compositor->substr(0, compositor->find('\n'));
  ASSERT_TRUE(x.run({"xdotool", "windowfocus", "--sync", output_window}));
  // The compositor hands its keyboard to the surface it activated last, which on a loaded machine need not
  // be the player's yet: a click near the frame's corner activates it, leaving the pointer clear of the
  // centre (the player takes no notice of the pointer).
  ASSERT_TRUE(x.run(
      {"xdotool", "mousemove", std::to_string(seen.left + 8), std::to_string(seen.top + 8), "click", "1"}));
  // A key reaches the player once the compositor has handed it the keyboard, which on a loaded machine
  // can come after the first press. Right may be pressed again without changing the outcome (the package
  // has two frames), so each probe presses it and looks once.
  const bool moved_on = base::testing::eventually(
      kProbeLimit,
      [&] {
        return x.run({"xdotool", "key", "Right"}) && window_shows("#00FF00", 0ms);
      },
      kProbePace);
  EXPECT_TRUE(moved_on) << "the next frame after a key: " << describe();

  // The player has the keyboard now (the key above reached it): one Escape ends it.
  ASSERT_TRUE(x.run({"xdotool", "key", "Escape"}));
  std::optional<base::process::ExitStatus> status;
  EXPECT_TRUE(base::testing::eventually(
      kProbeLimit,
      [&] {
        if (auto polled = player->try_wait(); polled && *polled) status = **polled;
        return status.has_value();
      },
      kProbePace));
  ASSERT_TRUE(status) << "Escape ends the player";
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_TRUE(empty_dir(ws.tmp));
}

TEST(PlayerCommand, AWaylandCompositorWithoutASeatIsAnErrorNotACrash) {
  Workspace ws;
  testing::write_package(ws.package, {sequence_json({scene_json(2)})}, 30);
  testing::Weston weston({"--backend=headless-backend.so"});
  ASSERT_FALSE(weston.socket().empty());
  for (const std::string driver : {"", "wayland"}) {
    auto env = weston.client_env();
    env.insert(env.end(),
               {{"SDL_VIDEODRIVER", driver}, {"TMPDIR", ws.tmp.string()}, {"TARNIVOLK_LOG", "warn"}});
    auto output = base::process::run_capture(
        Command{.argv = {"timeout", "120", kTarnivolk, "play", ws.package.string()},
                .env = env,
                .stdin_mode = Stdio::null});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status.code(), 1) << output->status.to_string() << " " << output->err;
    EXPECT_EQ(output->err,
              "error: the Wayland compositor has no input seat, which the player's window needs\n");
    EXPECT_TRUE(empty_dir(ws.tmp));
  }
}

TEST(PlayerCommand, WithoutADisplayEndsWithStatusOneAndLeavesNothing) {
  Workspace ws;
  testing::write_package(ws.package, {sequence_json({scene_json(2)})}, 30);
  auto env = player_env("", ws.tmp);
  auto output = base::process::run_capture(
      Command{.argv = {kTarnivolk, "play", ws.package.string()}, .env = env, .stdin_mode = Stdio::null});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->status.code(), 1);
  EXPECT_EQ(output->err, "error: neither WAYLAND_DISPLAY nor WAYLAND_SOCKET nor DISPLAY is set.\n");
  EXPECT_TRUE(empty_dir(ws.tmp));
}

TEST(PlayerCommand, ADisplayThatCannotBeReachedIsAnErrorEvenWithAnEmptyDriverVariable) {
  // An empty SDL_VIDEODRIVER once let SDL fall back to an off-screen window: no error, and no end.
  Workspace ws;
  testing::write_package(ws.package, {sequence_json({scene_json(2)})}, 30);
  auto output =
      base::process::run_capture(Command{.argv = {"timeout", "120", kTarnivolk, "play", ws.package.string()},
                                         .env = player_env(":4093", ws.tmp),
                                         .stdin_mode = Stdio::null});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->status.code(), 1) << output->err;
  EXPECT_EQ(output->err, "error: x11 not available\n");
  EXPECT_TRUE(empty_dir(ws.tmp));
}

TEST(PlayerCommand, APackageThatCannotBeOpenedIsOneErrorLine) {
  Workspace ws;
  auto output = base::process::run_capture(
      Command{.argv = {kTarnivolk, "play", (ws.root.path() / "none.tvpkg").string()},
              .env = player_env("", ws.tmp),
              .stdin_mode = Stdio::null});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->status.code(), 1);
  EXPECT_TRUE(output->err.starts_with("error: cannot open ")) << output->err;
  EXPECT_EQ(std::count(output->err.begin(), output->err.end(), '\n'), 1);
}

}  // namespace
}  // namespace player::open
