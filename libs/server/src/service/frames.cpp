/*
 * Answers the HTTP routes that give one frame's picture, a range of pictures, scene trees as JSON,
 * or the node bounds of a frame. A handler parses its parameters first and looks up the animation
 * second, so a malformed request is refused even when no animation is loaded. Rendering work then
 * goes to the render threads; for single pictures and trees, a sink shared with the job gathers
 * the output, and the handler reads it only after awaiting the job. A range of pictures is handed
 * over as a stream instead, which sends entries while later frames render. Failures during a job
 * are logged here and become a 500.
 */
#include "server/service/frames.hpp"

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "engine/eval.hpp"
#include "renderer_core/scene_json.hpp"
#include "server/runtime.hpp"
#include "server/runtime_frames.hpp"
#include "service/frame_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace server::service {
namespace {

namespace net = boost::asio;
using engine::animdef::SceneSelector;

constexpr std::string_view kTarget = "server::service";

// Without a scene in the query the frame number is resolved against the whole sequence, otherwise
// against that one scene. The handlers share this choice, so the same frame and scene mean the
// same thing on every route here.
SceneSelector selector_for(std::optional<std::uint32_t> scene) {
  return scene ? SceneSelector::scene(*scene) : SceneSelector::sequence();
}

// The `{n}` segment as an unsigned 32-bit number, or the 400 the route answers with.
tl::expected<std::uint32_t, Response> frame_number(const Request& request, const std::string& param) {
  std::uint32_t n = 0;
  // The parser takes a leading plus, so "+7" gives 7; an empty text, "-1" and 4294967296 are
  // errors and end in the 400.
  if (!parse_query_value(param, n))
    return tl::make_unexpected(text_response(
        request, http::status::bad_request, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", param)));
  return n;
}

Response no_animation(const Request& request) {
  return text_response(request, http::status::not_found, "no animation");
}

// A frame job that threw, or a picture the renderer refused: logged as an internal error, answered
// "render failed".
Response render_failed(const Request& request, std::string_view why) {
  // The reason goes to the log only; the client gets the fixed text below.
  TV_LOG(base::log::Level::warn, kTarget, fmt::format("internal error: {}", why));
  return text_response(request, http::status::internal_server_error, "render failed");
}

// The checks of a range route after its query: the animation must exist (else 404, whatever the range),
// then `from` may not pass `to`, then the range may not be wider than one request may ask for.
tl::expected<std::shared_ptr<const engine::animdef::AnimationDef>, Response> range_animation(
    const AppState& state, const Request& request, std::uint32_t from, std::uint32_t to) {
  auto animation = get_animation(*state.animation);
  if (!animation) return tl::make_unexpected(no_animation(request));
  // Must come before the width check, as `to - from` would wrap around for a reversed range.
  if (from > to)
    return tl::make_unexpected(text_response(request, http::status::bad_request, "invalid range"));
  // Both ends count, so 0 to 9 is 10 frames. Widening `to` first matters: 0 to 4294967295 would
  // come out as 0 in 32 bits and pass the limit.
  if (std::uint64_t{to} - from + 1 > kMaxFramesPerRequest)
    return tl::make_unexpected(text_response(
        request, http::status::bad_request,
        fmt::format("too many frames: one request may ask for at most {} frames", kMaxFramesPerRequest)));
  return animation;
}

// The picture of a /frame request.
class OneFrame final : public frames::Sink {
 public:
  base::Status take(frames::MadeFrame& made) override {
    // Swapping takes the encoded picture without copying it.
    bytes.swap(*made.encoded);
    return {};
  }
  base::Status skip(std::size_t, std::uint32_t, frames::FrameError failed) override {
    // Copied before the next line moves the message away. The handler needs the fault as well as
    // the text, and the returned status carries only the text.
    error = failed;
    return base::fail(std::move(failed.message));
  }
  // Nothing to close here: the handler learns the outcome from the job it awaits.
  void end(base::Status) override {}

  std::string bytes;
  std::optional<frames::FrameError> error;  // when the frame failed
};

// The scene of a /tree request, or the array of the scenes of a /trees request, written as the frames
// come, in order.
class SceneTrees final : public frames::Sink {
 public:
  explicit SceneTrees(bool array = false) : array_(array) {}

  base::Status begin(const frames::Run&) override {
    // The array is opened here, filled by take() and closed by end(), all through the one writer.
    if (array_) writer_.begin_array();
    return {};
  }
  base::Status take(frames::MadeFrame& made) override {
    if (!array_) {
      // A single tree is the whole body, so it bypasses the writer and replaces `json` directly.
      json = renderer_core::scene::to_json(*made.scene);
      return {};
    }
    writer_.begin_object()
        .key("n")
        .u64(made.number)
        .key("scene")
        .raw(renderer_core::scene::to_json(*made.scene));
    writer_.end_object();
    return {};
  }
  base::Status skip(std::size_t, std::uint32_t, frames::FrameError error) override {
    // A crash leaves `failure` empty, which is how the handlers tell it from a build error whose
    // text may be shown to the client. The message is copied because the next line moves it.
    if (error.fault != frames::FrameFault::crashed) failure = error.message;
    return base::fail(std::move(error.message));
  }
  void end(base::Status outcome) override {
    // After a failure the array stays open: the handler then answers with an error and never sends
    // `json`.
    if (outcome && array_) writer_.end_array();
  }

  std::string json;
  std::optional<std::string> failure;  // the build error that stopped it, not a crash

 private:
  bool array_;
  // Writes into `json`, which therefore has to be declared before it.
  base::json::Writer writer_{json};
};

}  // namespace

// Brings a requested scale into 0.01 to 256: 0 or a negative value becomes 0.01, 1000 becomes 256,
// and 2 stays 2.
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

  // A frame asked for alone, as while scrubbing through the preview, gets every processor; among other
  // requests it keeps to one and the requests share them.
  const RenderingJobs::Job rendering(state.rendering);
  auto frame = std::make_shared<OneFrame>();
  // The encoding is chosen once, when the job is made; a request arriving later does not change
  // it.
  auto job = runtime::run_frames(
      std::move(animation), {.count = 1, .first = *n},
      {.selector = selector_for(query->scene),
       .scale = clamp_scale(query->scale),
       .encoding = rendering.alone() ? frames::Encoding::png_in_strips : frames::Encoding::png},
      frame, {.lanes = 1});
  const base::Status rendered = co_await std::move(job);
  if (rendered) co_return body_response(request, http::status::ok, "image/png", std::move(frame->bytes));
  // No recorded error means the job failed without skip() being called. That case, and faults a
  // batch would not leave out, are logged as internal errors; scene and encoder faults get their
  // own log line below. The client sees the same answer either way.
  if (!frame->error || !left_out_of_batch(*frame->error))
    co_return render_failed(request, rendered.error().message);
  TV_LOG(base::log::Level::warn, kTarget, fmt::format("rendering failed: {}", frame->error->message));
  co_return text_response(request, http::status::internal_server_error, "render failed");
}

net::awaitable<Outcome> frames_handler(AppState state, Request request, std::string) {
  auto query = service::query<FramesQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  // 64-bit bounds: a range ending at the largest frame number must still end.
  const std::uint64_t from = query->from;
  // Frames 5 to 7 give 3. The subtraction cannot wrap, as range_animation has already refused
  // `from > to`.
  const std::uint64_t count = std::uint64_t{query->to} - from + 1;
  // Nothing is awaited here: the job goes on after this handler returns. So `state.rendering` is
  // passed along, and the batch holds its own entry among the rendering jobs.
  co_return stream_frames(std::move(*animation), from, count,
                          {.selector = selector_for(query->scene),
                           .scale = clamp_scale(query->scale),
                           .encoding = frames::Encoding::png},
                          state.rendering, std::move(request));
}

net::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<SceneQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  auto trees = std::make_shared<SceneTrees>();
  const RenderingJobs::Job rendering(state.rendering);
  // With `draw` off no picture is asked for; the sink reads only the built scene.
  auto job =
      runtime::run_frames(std::move(animation), {.count = 1, .first = *n},
                          {.selector = selector_for(query->scene), .draw = false}, trees, {.lanes = 1});
  const base::Status built = co_await std::move(job);
  if (!built && !trees->failure) co_return render_failed(request, built.error().message);
  if (!built) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in tree_handler",
           base::log::field("frame", *n), base::log::field("error", *trees->failure));
    // Unlike the picture routes, this one tells the client why the scene could not be built.
    co_return text_response(request, http::status::internal_server_error, *trees->failure);
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(trees->json));
}

net::awaitable<Outcome> trees_handler(AppState state, Request request, std::string) {
  auto query = service::query<RangeQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  const std::uint64_t from = query->from;
  const std::uint64_t to = query->to;
  // One frame at a time, so the entries come in frame order and the first failure is the earliest.
  auto trees = std::make_shared<SceneTrees>(true);
  const RenderingJobs::Job rendering(state.rendering);
  // The narrowing to 32 bits relies on range_animation having capped the range first.
  auto job = runtime::run_frames(
      std::move(*animation), {.count = static_cast<std::uint32_t>(to - from + 1), .first = query->from},
      {.selector = selector_for(query->scene), .draw = false}, trees, {.lanes = 1});
  const base::Status built = co_await std::move(job);
  // Only a failure without a build error comes here, and its text stays in the log.
  if (!built && !trees->failure) {
    TV_LOG(base::log::Level::warn, kTarget, fmt::format("trees_handler panicked: {}", built.error().message));
    co_return text_response(request, http::status::internal_server_error, "build failed");
  }
  if (!built) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in trees_handler",
           base::log::field("from", from), base::log::field("to", to),
           base::log::field("error", *trees->failure));
    // One frame that cannot be built fails the whole range, and the entries already written are
    // dropped; /frames would leave that frame out instead.
    co_return text_response(request, http::status::internal_server_error, *trees->failure);
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(trees->json));
}

engine::animdef::BoundsMap all_node_bounds(const engine::animdef::AnimationDef& animation,
                                           std::uint32_t frame, SceneSelector selector) {
  // Expressions are evaluated at the frame number that resolve() returns, which belongs to the
  // resolved scene, not at the number the caller passed.
  const engine::animdef::ResolvedFrame resolved = animation.resolve(frame, selector);
  engine::eval::EvalCtx ctx(resolved.scene, resolved.frame);
  engine::animdef::BoundsMap bounds;
  // Each top-level node starts from the identity transform, and all of them add to the same map.
  for (const engine::basictypes::NodeId root : resolved.scene.scene.children)
    engine::animdef::collect_world_bounds(resolved.scene.nodes, root, ctx,
                                          renderer_core::transform::AffineTransform::identity(), bounds);
  return bounds;
}

net::awaitable<Outcome> node_bounds_handler(AppState state, Request request, std::string) {
  auto query = service::query<NodeQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  // Runs on the render threads, not in this coroutine. The lambda keeps its own hold on the
  // animation and copies of the frame and selector.
  auto job = runtime::run_rendering([animation, frame = query->frame, selector = selector_for(query->scene)](
                                        frames::Worker&) -> base::Result<std::string> {
    const engine::animdef::BoundsMap bounds = all_node_bounds(*animation, frame, selector);
    // Ascending ids, so the same frame always reads the same.
    std::vector<std::pair<std::uint64_t, engine::animdef::NodeBounds>> sorted(bounds.begin(), bounds.end());
    // Compares ids as numbers, before they become text: 2 comes before 10, while the strings would
    // sort the other way round.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    base::json::Writer writer(out);
    writer.begin_object();
    for (const auto& [id, box] : sorted) {
      // JSON object keys must be strings, so the numeric id is converted.
      writer.key(std::to_string(id));
      engine::animdef::write_json(writer, box);
    }
    writer.end_object();
    return out;
  });
  auto bounds = co_await std::move(job);
  if (!bounds) co_return render_failed(request, bounds.error().message);
  co_return body_response(request, http::status::ok, "application/json", std::move(*bounds));
}

}  // namespace server::service
