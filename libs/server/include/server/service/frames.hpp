#pragma once

// Frames and scene trees of the current animation.

#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include "engine/animdef.hpp"
#include "engine/world_bounds.hpp"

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

struct FramesQuery {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  float scale = 1.0f;
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "FramesQuery";
  static constexpr auto fields() {
    return std::tuple{field("from", &FramesQuery::from), field("to", &FramesQuery::to),
                      defaulted("scale", &FramesQuery::scale), field("scene", &FramesQuery::scene)};
  }
};

struct RangeQuery {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "RangeQuery";
  static constexpr auto fields() {
    return std::tuple{field("from", &RangeQuery::from), field("to", &RangeQuery::to),
                      field("scene", &RangeQuery::scene)};
  }
};

struct NodeQuery {
  std::uint32_t frame = 0;
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "NodeQuery";
  static constexpr auto fields() {
    return std::tuple{defaulted("frame", &NodeQuery::frame), field("scene", &NodeQuery::scene)};
  }
};

/// The most frames one /frames or /trees request may cover; a wider range is refused with 400 so that a
/// single request cannot hold the service for hours or fill its memory.
inline constexpr std::uint64_t kMaxFramesPerRequest = 1000;

/// Scales below 0.01 become 0.01 and above 256 become 256 (NaN passes unchanged).
[[nodiscard]] float clamp_scale(float scale);

/// GET /frame/{n}: the frame as PNG, rendered on the render executor.
boost::asio::awaitable<Outcome> frame_handler(AppState state, Request request, std::string param);
/// GET /frames: the frames of a range as [{"n","png"}], PNG in base64; frames that fail are left out.
boost::asio::awaitable<Outcome> frames_handler(AppState state, Request request, std::string param);
/// GET /tree/{n}: the frame's scene tree as JSON.
boost::asio::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param);
/// GET /trees: the scene trees of a range as [{"n","scene"}]; one failure fails the whole answer.
boost::asio::awaitable<Outcome> trees_handler(AppState state, Request request, std::string param);
/// GET /node-bounds: every node's world box at one frame, {"<id>":{"x","y","width","height"}}.
boost::asio::awaitable<Outcome> node_bounds_handler(AppState state, Request request, std::string param);

/// The world bounds of every node reachable from the scene's roots at one frame. The walk cannot fail:
/// unknown ids get no entry and a failed evaluation counts as 0.
[[nodiscard]] engine::animdef::BoundsMap all_node_bounds(const engine::animdef::AnimationDef& animation,
                                                         std::uint32_t frame,
                                                         engine::animdef::SceneSelector selector);

}  // namespace server::service
