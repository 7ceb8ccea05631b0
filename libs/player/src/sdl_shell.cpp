#include "sdl_shell.hpp"

#include "wayland_probe.hpp"
#include "x11_errors.hpp"
#include "x11_window.hpp"

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace player::open {
namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string sdl_error() {
  const char* text = SDL_GetError();
  return text && *text ? text : "unknown error";
}

class SdlSurface final : public Surface {
 public:
  explicit SdlSurface(SDL_Window* window) : window_(window) {}

  bool resize(WindowSize size) override {
    // The window surface follows the window's size only when fetched again after a change.
    surface_ = SDL_GetWindowSurface(window_);
    if (surface_ == nullptr) return false;
    size_ = size;
    direct_ = surface_->format->format == SDL_PIXELFORMAT_RGB888 &&
              surface_->w == static_cast<int>(size.width) && surface_->h == static_cast<int>(size.height) &&
              surface_->pitch == static_cast<int>(size.width * 4) && !SDL_MUSTLOCK(surface_);
    if (!direct_) staging_.resize(std::size_t{size.width} * size.height);
    return true;
  }

  std::optional<std::span<std::uint32_t>> buffer() override {
    if (surface_ == nullptr) return std::nullopt;
    if (direct_)
      return std::span<std::uint32_t>(static_cast<std::uint32_t*>(surface_->pixels),
                                      std::size_t{size_.width} * size_.height);
    return std::span<std::uint32_t>(staging_);
  }

  bool present() override {
    if (surface_ == nullptr) return false;
    if (!direct_) {
      // Another pixel format or a surface that has not caught up with the window yet: convert what fits.
      const int w = std::min(surface_->w, static_cast<int>(size_.width));
      const int h = std::min(surface_->h, static_cast<int>(size_.height));
      if (SDL_LockSurface(surface_) != 0) return false;
      const int converted =
          SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, staging_.data(), static_cast<int>(size_.width * 4),
                            surface_->format->format, surface_->pixels, surface_->pitch);
      SDL_UnlockSurface(surface_);
      if (converted != 0) return false;
    }
    return SDL_UpdateWindowSurface(window_) == 0;
  }

 private:
  SDL_Window* window_;
  SDL_Surface* surface_ = nullptr;  // owned by the window
  WindowSize size_;
  bool direct_ = false;
  std::vector<std::uint32_t> staging_;
};

class SdlWindow final : public Window {
 public:
  explicit SdlWindow(SDL_Window* window) : window_(window) {}
  ~SdlWindow() override { SDL_DestroyWindow(window_); }
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  std::uint32_t id() const override { return SDL_GetWindowID(window_); }

  WindowSize inner_size() const override {
    // SDL keeps a size of its own, which can differ from the window's (a full screen that no window
    // manager carried out); on X11 the server has the real one.
    if (const auto real = x11_window_size(window_)) return *real;
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }

  void request_redraw() override {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_EXPOSED;
    event.window.windowID = id();
    SDL_PushEvent(&event);
  }

  bool is_fullscreen() const override {
    return own_fullscreen_ ||
           (SDL_GetWindowFlags(window_) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
  }

  void set_fullscreen(bool fullscreen) override {
    if (fullscreen && !own_fullscreen_ && x11_needs_own_fullscreen(window_)) {
      enter_own_fullscreen();
    } else if (fullscreen && own_fullscreen_) {
      cover_display();  // already full screen: only follow the monitor
    } else if (!fullscreen && own_fullscreen_) {
      own_fullscreen_ = false;
      SDL_SetWindowSize(window_, windowed_.w, windowed_.h);
      SDL_SetWindowPosition(window_, windowed_.x, windowed_.y);
    } else {
      SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
  }

  base::Status create_context() override {
    // The context of a software frame buffer is the window's own surface.
    if (SDL_GetWindowSurface(window_) == nullptr) return base::fail(sdl_error());
    return {};
  }

  base::Result<std::unique_ptr<Surface>> create_surface() override {
    if (SDL_GetWindowPixelFormat(window_) == SDL_PIXELFORMAT_UNKNOWN) return base::fail(sdl_error());
    return std::make_unique<SdlSurface>(window_);
  }

 private:
  // Without a window manager nobody acts on SDL's full-screen request, so the window is placed over its
  // monitor directly; with no manager there are no borders either. The windowed place and size come back
  // on leaving.
  void enter_own_fullscreen() {
    SDL_GetWindowPosition(window_, &windowed_.x, &windowed_.y);
    SDL_GetWindowSize(window_, &windowed_.w, &windowed_.h);
    own_fullscreen_ = true;
    cover_display();
  }

  void cover_display() {
    SDL_Rect bounds;
    const int display = std::max(SDL_GetWindowDisplayIndex(window_), 0);
    if (SDL_GetDisplayBounds(display, &bounds) != 0) return;
    SDL_SetWindowPosition(window_, bounds.x, bounds.y);
    SDL_SetWindowSize(window_, bounds.w, bounds.h);
    SDL_RaiseWindow(window_);
  }

  SDL_Window* window_;
  bool own_fullscreen_ = false;
  SDL_Rect windowed_{};
};

class SdlEventLoop final : public EventLoop {
 public:
  std::optional<WindowSize> monitor_size() const override {
    // Display 0 is SDL's primary display.
    for (int display = 0, count = SDL_GetNumVideoDisplays(); display < count; ++display) {
      SDL_DisplayMode mode;
      if (SDL_GetDesktopDisplayMode(display, &mode) == 0 && mode.w > 0 && mode.h > 0)
        return WindowSize{static_cast<std::uint32_t>(mode.w), static_cast<std::uint32_t>(mode.h)};
    }
    return std::nullopt;
  }

  base::Result<std::unique_ptr<Window>> create_window(std::string_view title, WindowSize size) override {
    const auto side = [](std::uint32_t value) {
      return static_cast<int>(std::clamp<std::uint32_t>(value, 1, 16384));
    };
    SDL_Window* window =
        SDL_CreateWindow(std::string(title).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         side(size.width), side(size.height), SDL_WINDOW_RESIZABLE);
    if (window == nullptr) return base::fail(sdl_error());
    window_id_ = SDL_GetWindowID(window);
    return std::make_unique<SdlWindow>(window);
  }

  void exit() override { exiting_ = true; }
  void wait_until(std::optional<Clock::time_point> wake_at) override { wake_at_ = wake_at; }

  [[nodiscard]] bool exiting() const { return exiting_; }
  /// The window made last; key events pushed without a window go to it.
  [[nodiscard]] std::uint32_t window_id() const { return window_id_; }

  /// Waits for the first event or the wake-up time; false when the time came first.
  bool wait(SDL_Event& event) {
    if (!wake_at_) return SDL_WaitEvent(&event) == 1;
    // SDL waits in whole milliseconds and wakes late by up to one: it waits all but the last millisecond,
    // then short sleeps and a final yield-and-poll reach the time itself. Every late wake-up would
    // lengthen that frame's interval, as the clock counts the next one from the step.
    using std::chrono::microseconds;
    for (;;) {
      const auto left = *wake_at_ - Clock::now();
      if (left <= Clock::duration::zero()) return SDL_PollEvent(&event) == 1;
      const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (whole_ms >= 2) {
        const int timeout = static_cast<int>(std::min<long long>(whole_ms - 1, 1 << 30));
        if (SDL_WaitEventTimeout(&event, timeout) == 1) return true;
        continue;
      }
      if (SDL_PollEvent(&event) == 1) return true;
      if (left > microseconds(300)) {
        std::this_thread::sleep_for(left - microseconds(200));
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  bool exiting_ = false;
  std::uint32_t window_id_ = 0;
  std::optional<Clock::time_point> wake_at_;
};

std::optional<Key> key_of(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_HOME:
      return Key::home;
    case SDL_SCANCODE_END:
      return Key::end;
    case SDL_SCANCODE_LEFT:
      return Key::arrow_left;
    case SDL_SCANCODE_RIGHT:
      return Key::arrow_right;
    case SDL_SCANCODE_ESCAPE:
      return Key::escape;
    case SDL_SCANCODE_F5:
      return Key::f5;
    default:
      return std::nullopt;
  }
}

// SDL is shut down on every way out of the loop, windows first (they are gone with the app's handles).
struct SdlVideo {
  SdlVideo() = default;
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  ~SdlVideo() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

SDL_Scancode scancode_of(Key key) {
  switch (key) {
    case Key::home:
      return SDL_SCANCODE_HOME;
    case Key::end:
      return SDL_SCANCODE_END;
    case Key::arrow_left:
      return SDL_SCANCODE_LEFT;
    case Key::arrow_right:
      return SDL_SCANCODE_RIGHT;
    case Key::escape:
      return SDL_SCANCODE_ESCAPE;
    case Key::f5:
      return SDL_SCANCODE_F5;
  }
  return SDL_SCANCODE_UNKNOWN;
}

}  // namespace

void push_key_press(Key key) {
  SDL_Event event{};
  event.type = SDL_KEYDOWN;
  event.key.state = SDL_PRESSED;
  event.key.windowID = 0;  // every window
  event.key.keysym.scancode = scancode_of(key);
  SDL_PushEvent(&event);
}

void push_quit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

base::Status select_video_driver() {
  std::string drivers;
  if (env_set("SDL_VIDEODRIVER")) {
    drivers = std::getenv("SDL_VIDEODRIVER");
  } else if (env_set("WAYLAND_DISPLAY") || env_set("WAYLAND_SOCKET")) {
    drivers = env_set("DISPLAY") ? "wayland,x11" : "wayland";
  } else if (env_set("DISPLAY")) {
    drivers = "x11";
  } else {
    return base::fail("neither WAYLAND_DISPLAY nor WAYLAND_SOCKET nor DISPLAY is set.");
  }
  // SDL's Wayland driver (2.26) dies of a null pointer on a compositor without an input seat (a headless
  // one), before it could report anything and before the package's image directory is removed.
  if (drivers == "wayland" || drivers.starts_with("wayland,")) {
    if (wayland_compositor_has_seat() == false) {
      if (drivers == "wayland")
        return base::fail("the Wayland compositor has no input seat, which the player's window needs");
      drivers.erase(0, std::string_view("wayland,").size());
    }
  }
  // Above SDL_VIDEODRIVER itself: set but empty, it would otherwise win and make SDL try every driver,
  // down to an off-screen one that shows nothing and never ends.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, drivers.c_str(), SDL_HINT_OVERRIDE);
  return {};
}

base::Status run_event_loop(PlayerApp& app) {
  TV_TRY_STATUS(select_video_driver());
  // The command's interrupt handling (base::interrupt) owns SIGINT and SIGTERM: it removes the package's
  // image directory and ends the process, so SDL's own handlers are left out.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  ignore_events_sent_to_gone_windows();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return base::fail(sdl_error());
  // On X11 the window surface would otherwise be emulated through an OpenGL texture, which on a software
  // GL (Xvfb, virtual machines) costs tens of milliseconds per full-HD frame; the native frame buffer
  // (shared memory) copies the pixels once. SDL's Wayland driver has no native one: there the emulation
  // is the only window surface.
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::strcmp(driver, "x11") == 0)
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const SdlVideo video;
  SdlEventLoop loop;

  app.resumed(loop);
  while (!loop.exiting()) {
    SDL_Event event;
    bool have = loop.wait(event);
    // A redraw asked for several times before it runs is drawn once, after the pending events.
    std::vector<std::uint32_t> redraws;
    while (have && !loop.exiting()) {
      switch (event.type) {
        case SDL_QUIT:  // the last window has gone, or the program was asked to end
          loop.exit();
          break;
        case SDL_WINDOWEVENT:
          if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
            app.window_event(loop, event.window.windowID, {WindowEvent::Kind::close_requested});
          } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                     event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                     event.window.event == SDL_WINDOWEVENT_SHOWN) {
            // Under Wayland no exposure announces a new window: it appears with its first picture, so
            // the first redraw follows its being shown.
            if (std::find(redraws.begin(), redraws.end(), event.window.windowID) == redraws.end())
              redraws.push_back(event.window.windowID);
          }
          break;
        case SDL_KEYDOWN:
          if (const auto key = key_of(event.key.keysym.scancode))
            app.window_event(loop, event.key.windowID != 0 ? event.key.windowID : loop.window_id(),
                             {WindowEvent::Kind::key_pressed, *key});
          break;
        default:
          break;
      }
      have = SDL_PollEvent(&event) == 1;
    }
    for (const std::uint32_t id : redraws) {
      if (loop.exiting()) break;
      app.window_event(loop, id, {WindowEvent::Kind::redraw_requested});
    }
    if (loop.exiting()) break;
    app.about_to_wait(loop);
  }
  if (app.failure()) return base::fail(*app.failure());
  return {};
}

}  // namespace player::open
