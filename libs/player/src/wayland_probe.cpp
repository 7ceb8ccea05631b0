/*
 * Makes a short connection of its own to the compositor, where one round trip lets the registry
 * listener raise a flag if a seat is announced, and closes it again before answering.
 */
#include "wayland_probe.hpp"

#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

namespace player::open {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0) *static_cast<bool*>(data) = true;
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kListener = {on_global, on_global_remove};

}  // namespace

std::optional<bool> wayland_compositor_has_seat() {
  if (const char* socket = std::getenv("WAYLAND_SOCKET"); socket != nullptr && *socket != '\0')
    return std::nullopt;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::nullopt;
  bool seat = false;
  std::optional<bool> answer;
  if (wl_registry* registry = wl_display_get_registry(display)) {
    wl_registry_add_listener(registry, &kListener, &seat);
    // The globals arrive during this round trip. If it fails the answer stays empty, since a seat
    // not heard of yet is not a seat that is missing.
    if (wl_display_roundtrip(display) >= 0) answer = seat;
    wl_registry_destroy(registry);
  }
  wl_display_disconnect(display);
  return answer;
}

}  // namespace player::open
