#include "server/service/frames.hpp"

#include "base/log.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene_json.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>

#include <cmath>

// g++ 12 takes the coroutine frame's own operator delete (Asio's recycling allocator) for a mismatch with
// the global new; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server::service {
namespace {

namespace net = boost::asio;
using engine::animdef::SceneSelector;

constexpr std::string_view kTarget = "server::service";

SceneSelector selector_for(std::optional<std::uint32_t> scene) {
  return scene ? SceneSelector::scene(*scene) : SceneSelector::sequence();
}

// The `{n}` segment as an unsigned 32-bit number, or the 400 the route answers with.
tl::expected<std::uint32_t, Response> frame_number(const Request& request, const std::string& param) {
  std::uint32_t n = 0;
  if (!parse_query_value(param, n))
    return tl::make_unexpected(text_response(request, http::status::bad_request,
                                             fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", param)));
  return n;
}

Response no_animation(const Request& request) {
  return text_response(request, http::status::not_found, "no animation");
}

// What a frame job ends with: the PNG, or an error and whether it came from the renderer (which counts
// as an abnormal end of the job, like a crash).
struct FrameJobError {
  std::string message;
  bool render_failed = false;
};

}  // namespace

float clamp_scale(float scale) {
  if (scale < 0.01f) return 0.01f;
  if (scale > 256.0f) return 256.0f;
  return scale;
}

net::awaitable<Outcome> frame_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<FrameQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  const float scale = clamp_scale(query->scale);
  const SceneSelector selector = selector_for(query->scene);
  auto job = runtime::run_blocking(
      [animation, frame = *n, selector, scale]() -> base::Result<tl::expected<std::string, FrameJobError>> {
        renderer_core::image_cache::clear_image_cache();
        auto scene = animation->build_scene(frame, selector);
        if (!scene) return tl::make_unexpected(FrameJobError{scene.error().message, false});
        // The renderer refuses pictures past its pixel cap, so a huge scale fails here instead of
        // exhausting memory.
        auto pixmap = renderer_skia::render::RasterRenderer::render_scene(*scene, scale);
        renderer_core::glyph_cache::prune_text_cache();
        if (!pixmap) return tl::make_unexpected(FrameJobError{pixmap.error().message, true});
        auto png = renderer_skia::png::encode_png(*pixmap);
        if (!png) return tl::make_unexpected(FrameJobError{png.error().message, false});
        return std::move(*png);
      });
  auto rendered = co_await std::move(job);
  if (!rendered || !*rendered) {
    if (!rendered || rendered->error().render_failed) {
      const std::string& why = !rendered ? rendered.error().message : rendered->error().message;
      TV_LOG(base::log::Level::warn, kTarget, fmt::format("internal error: {}", why));
    } else {
      TV_LOG(base::log::Level::warn, kTarget, fmt::format("rending failed: {}", rendered->error().message));
    }
    co_return text_response(request, http::status::internal_server_error, "render failed");
  }
  co_return body_response(request, http::status::ok, "image/png", std::move(**rendered));
}

net::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<SceneQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  renderer_core::image_cache::clear_image_cache();
  auto scene = animation->build_scene(*n, selector_for(query->scene));
  renderer_core::glyph_cache::prune_text_cache();
  if (!scene) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in tree_handler", base::log::field("frame", *n),
           base::log::field("error", scene.error().message));
    co_return text_response(request, http::status::internal_server_error, scene.error().message);
  }
  co_return body_response(request, http::status::ok, "application/json", renderer_core::scene::to_json(*scene));
}

}  // namespace server::service
