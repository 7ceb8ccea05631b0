#pragma once

// Frames and scene trees of the current animation.

#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace server::service {

struct FrameQuery {
  float scale = 1.0f;
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "FrameQuery";
  static constexpr auto fields() {
    return std::tuple{defaulted("scale", &FrameQuery::scale), field("scene", &FrameQuery::scene)};
  }
};

struct SceneQuery {
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "SceneQuery";
  static constexpr auto fields() { return std::tuple{field("scene", &SceneQuery::scene)}; }
};

/// Scales below 0.01 become 0.01 and above 256 become 256 (NaN passes unchanged).
[[nodiscard]] float clamp_scale(float scale);

/// GET /frame/{n}: the frame as PNG, rendered on the blocking pool.
boost::asio::awaitable<Outcome> frame_handler(AppState state, Request request, std::string param);
/// GET /tree/{n}: the frame's scene tree as JSON.
boost::asio::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param);

}  // namespace server::service
