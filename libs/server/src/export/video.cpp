#include "server/export/video.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "engine/animdef.hpp"
#include "frames/panic.hpp"
#include "frames/pipeline.hpp"
#include "server/export/scene_runs.hpp"
#include "server/export/shared.hpp"
#include "server/ffmpeg.hpp"
#include "server/frame_outputs.hpp"
#include "server/runtime.hpp"
#include "server/runtime_frames.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace server::video_export {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using engine::animdef::AnimationDef;
using engine::animdef::SceneSelector;

constexpr std::string_view kNoFfmpeg =
    "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.";

// The letterbox of a request: on only when both sides are given.
std::optional<frames::Fit> letterbox(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  return frames::Fit{width, height};
}

std::optional<render::FrameSize> frame_size(const std::optional<frames::Fit>& fit) {
  if (!fit) return std::nullopt;
  return render::FrameSize{fit->width, fit->height};
}

frames::Recipe video_recipe(SceneSelector selector, const std::optional<frames::Fit>& fit) {
  return {.selector = selector, .fit = fit, .encoding = frames::Encoding::png};
}

// The job's name in its crash report, which is then the text the export reports as it is ("Render task
// panicked: task 3 panicked with message ...").
constexpr frames::Options kRenderJob{.task = "Render task"};

// What the frames of one export share, across all its animations: the directory, the total and the count
// of frames written, which numbers the progress messages.
struct FrameProgress {
  fs::path dir;
  std::uint64_t total = 0;
  ProgressSender& sender;
  std::atomic<std::uint64_t> done{0};
};

// Writes each frame's PNG to "frame{offset + position}.png", then reports it. Failures come out worded as
// the export reports them.
class ReportedFrameFiles final : public outputs::FrameFiles {
 public:
  ReportedFrameFiles(FrameProgress& progress, std::uint64_t offset)
      : outputs::FrameFiles(progress.dir, {.by_position = true, .offset = offset}), progress_(progress) {}

  base::Status take(frames::MadeFrame& made) override {
    if (auto written = outputs::FrameFiles::take(made); !written)
      return base::fail("Render failed: " + written.error().message);
    send(progress_.sender,
         progress_message(progress_.done.fetch_add(1, std::memory_order_relaxed) + 1, progress_.total));
    return {};
  }

  // A picture beyond the renderer's limits ends the export as a crash of its render job would; one that
  // failed for want of memory is a failed frame, as any other.
  base::Status skip(std::size_t /*position*/, std::uint32_t /*number*/, frames::FrameError error) override {
    switch (error.fault) {
      case frames::FrameFault::picture_size:
        return base::fail(frames::panic_report(
            kRenderJob.task, fit_ ? "invalid target resolution" : "invalid scene dimensions"));
      case frames::FrameFault::crashed:
        return base::fail(std::move(error.message));
      default:
        return base::fail("Render failed: " + error.message);
    }
  }

  base::Status begin(const frames::Run& run) override {
    fit_ = run.recipe().fit.has_value();
    return {};
  }

 private:
  FrameProgress& progress_;
  bool fit_ = false;  // set before the first frame
};

// The scene files of a sequence, read whole. A file that cannot be read is a failed render.
base::Result<std::vector<std::string>> read_sequence_texts(const std::vector<fs::path>& jsons) {
  std::vector<std::string> texts;
  for (const fs::path& json : jsons) {
    auto text = base::fs::read_regular_file(json);
    if (!text) return base::fail("Render failed: " + text.error().message);
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The parsed animations of a sequence and the size its frames are made at.
struct LoadedSequence {
  std::vector<std::shared_ptr<const AnimationDef>> anims;
  std::optional<frames::Fit> fit;  // nothing: each frame at its scene's own size
};

// A sequence that asks for no size but whose scenes differ in size is made at the first scene's size, the
// others letterboxed into it as a size asked for would be: a video has one size, and frames of others
// would be stretched to it by the encoder.
std::optional<frames::Fit> common_fit(const std::vector<std::shared_ptr<const AnimationDef>>& anims) {
  std::optional<render::FrameSize> first;
  bool differ = false;
  for (const auto& anim : anims) {
    for (std::size_t i = 0; i < anim->scenes.size(); ++i) {
      if (anim->scenes[i].scene.frames == 0) continue;  // adds no frame
      const auto size = render::frame_size_of(*anim, 0, SceneSelector::scene(i));
      if (!size) continue;  // rendering it reports why
      if (!first) first = size;
      differ = differ || size->width != first->width || size->height != first->height;
    }
  }
  if (!differ) return std::nullopt;
  return frames::Fit{first->width, first->height};
}

// Every animation of a sequence, parsed and size-checked before its first frame, so that a broken file or
// a size the encoder refuses fails the export before any work. A file that cannot be parsed is a failed
// render; the refusal is reported as it is.
base::Result<LoadedSequence> load_sequence(const std::vector<std::string>& texts,
                                           std::optional<frames::Fit> target, std::string_view codec) {
  LoadedSequence loaded;
  for (const std::string& text : texts) {
    auto anim = AnimationDef::from_json(text);
    if (!anim) return base::fail("Render failed: " + anim.error().message);
    loaded.anims.push_back(std::make_shared<const AnimationDef>(std::move(*anim)));
  }
  loaded.fit = target ? target : common_fit(loaded.anims);
  for (const auto& anim : loaded.anims)
    TV_TRY_STATUS(render::check_video_size(*anim, 0, SceneSelector::sequence(), frame_size(loaded.fit), codec));
  return loaded;
}

// The work directory goes on the blocking pool: it may hold thousands of frames.
net::awaitable<void> remove_work_dir(base::fs::TempDirGuard& guard) {
  auto removal = runtime::run_blocking([path = guard.release()]() -> base::Status {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    return {};
  });
  (void)co_await std::move(removal);
}

// The steps after a render job: its failure reported, or the encode of `frames_dir` into "exports".
// The work directory is removed after the last message in every case.
net::awaitable<void> finish(ProgressSender& sender, base::fs::TempDirGuard& guard, base::Status rendered,
                            fs::path frames_dir, std::string filename, std::string codec,
                            render::EncodeRates rates) {
  if (!rendered) {
    send(sender, error_message(rendered.error().message));
    co_await remove_work_dir(guard);
    co_return;
  }
  send(sender, ffmpeg_message());
  auto make_exports = runtime::run_blocking([] { return exports::create_exports_dir(); });
  auto exports = co_await std::move(make_exports);
  if (!exports) {
    send(sender, error_message(exports.error().message));
    co_await remove_work_dir(guard);
    co_return;
  }
  const fs::path output = *exports / filename;
  auto encode = render::run_ffmpeg(std::move(frames_dir), output, std::move(codec), rates);
  auto encoded = co_await std::move(encode);
  send(sender, encoded ? done_message(base::fs::display(output)) : error_message(encoded.error().message));
  co_await remove_work_dir(guard);
}

// Writes the queue's messages as server-sent events until every sender is gone. A client that goes away
// ends the loop; dropping the receiver then makes the job's later pushes fail quietly.
net::awaitable<void> stream_events(beast::tcp_stream stream,
                                   std::shared_ptr<channel::UnboundedReceiver<std::string>> receiver,
                                   unsigned version) {
  stream.expires_never();  // an export may take far longer than any request
  http::response<http::empty_body> head(http::status::ok, version);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  co_await http::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  for (;;) {
    auto next = receiver->recv();
    auto message = co_await std::move(next);
    if (!message) break;
    const std::string event = "data: " + *message + "\n\n";
    co_await net::async_write(stream, http::make_chunk(net::buffer(event)),
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
  }
  co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(net::use_awaitable, ec));
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

service::Outcome event_stream(const service::Request& request,
                              channel::UnboundedReceiver<std::string> receiver) {
  auto shared = std::make_shared<channel::UnboundedReceiver<std::string>>(std::move(receiver));
  const unsigned version = request.version();
  // Not a coroutine itself: a lambda's captures would not outlive its first suspension.
  return service::Takeover([shared, version](beast::tcp_stream stream) {
    return stream_events(std::move(stream), shared, version);
  });
}

template <class Params, class Job>
net::awaitable<service::Outcome> start_export(service::AppState state, const service::Request& request,
                                              Job job) {
  auto params = service::json_body<Params>(request);
  if (!params) co_return std::move(params).error();
  auto [sender, receiver] = channel::unbounded<std::string>();
  // On a strand of its own: Asio 1.81's operation groups (ffmpeg's pipes and exit, awaited together)
  // register their cancellation after starting their parts, which must not complete on another thread
  // meanwhile.
  net::co_spawn(net::make_strand(runtime::current().workers()),
                job(std::move(state), std::move(*params), std::move(sender)), net::detached);
  co_return event_stream(request, std::move(receiver));
}

}  // namespace

std::string progress_message(std::uint64_t done, std::uint64_t total) {
  return fmt::format(R"({{"done":{},"total":{},"type":"progress"}})", done, total);
}

std::string ffmpeg_message() {
  return R"({"type":"ffmpeg"})";
}

std::string done_message(std::string_view path) {
  std::string out = R"({"path":)";
  base::json::append_string(out, path);
  return out + R"(,"type":"done"})";
}

std::string error_message(std::string_view message) {
  std::string out = R"({"message":)";
  base::json::append_string(out, message);
  return out + R"(,"type":"error"})";
}

void send(ProgressSender& sender, std::string message) {
  (void)sender.send(std::move(message));
}

net::awaitable<void> do_export(service::AppState state, ExportParams params, ProgressSender sender) {
  auto name = exports::check_export_filename(params.filename);
  if (!name) co_return send(sender, error_message(name.error().message));
  const auto anim = service::get_animation(*state.animation);
  if (!anim) co_return send(sender, error_message("No animation loaded"));
  auto probe = render::ffmpeg_available();
  if (!co_await std::move(probe)) co_return send(sender, error_message(kNoFfmpeg));

  const SceneSelector selector =
      params.scene_index ? SceneSelector::scene(*params.scene_index) : SceneSelector::sequence();
  const std::uint32_t last = std::max<std::uint32_t>(anim->frame_count(selector), 1) - 1;
  const std::uint32_t from = params.from_frame ? std::min(*params.from_frame, last) : 0;
  const std::uint32_t to = params.to_frame ? std::min(*params.to_frame, last) : last;
  if (from > to)
    co_return send(sender, error_message(fmt::format("Invalid frame range {}\xE2\x80\x93{}", from, to)));
  const std::uint32_t total = to - from + 1;  // at most 2^32 - 1: `last` is below the largest u32
  const auto target = letterbox(params.width, params.height);
  auto check = runtime::run_rendering(
      [anim, from, selector, size = frame_size(target), codec = params.codec](frames::Worker&) {
        return render::check_video_size(*anim, from, selector, size, codec);
      });
  if (auto checked = co_await std::move(check); !checked)
    co_return send(sender, error_message(checked.error().message));

  auto make_work_dir =
      runtime::run_blocking([] { return exports::create_export_temp_dir(base::work_folders::kVideoExport); });
  auto work_dir = co_await std::move(make_work_dir);
  if (!work_dir) co_return send(sender, error_message(work_dir.error().message));
  base::fs::TempDirGuard guard = std::move(*work_dir);

  FrameProgress progress{.dir = guard.path(), .total = total, .sender = sender};
  const service::RenderingJobs::Job counted(state.rendering);
  auto job = runtime::run_frames(anim, {.count = total, .first = from}, video_recipe(selector, target),
                                 std::make_shared<ReportedFrameFiles>(progress, 0), kRenderJob);
  auto rendered = co_await std::move(job);
  auto finished = finish(sender, guard, std::move(rendered), guard.path(), std::move(*name),
                         std::move(params.codec), {.fps = params.fps, .crf = params.crf});
  co_await std::move(finished);
}

net::awaitable<void> do_export_seq_video(service::AppState state, ExportSeqVideoParams params,
                                         ProgressSender sender) {
  auto name = exports::check_export_filename(params.filename);
  if (!name) co_return send(sender, error_message(name.error().message));
  auto probe = render::ffmpeg_available();
  if (!co_await std::move(probe)) co_return send(sender, error_message(kNoFfmpeg));
  auto read =
      runtime::run_blocking([seq_path = params.seq_path] { return exports::read_sequence_file(seq_path); });
  auto scenes = co_await std::move(read);
  if (!scenes) co_return send(sender, error_message(scenes.error().message));

  const std::uint32_t fps = exports::scene_fps(params.fps);
  const auto prologue =
      state.config->with([](const config::ProjectConfig& config) { return config.prologue; });
  const auto prologue_file = exports::prologue_path(prologue);

  // The work directory with its two parts, or nothing: the guard removes it on a failure.
  auto make_work_dir = runtime::run_blocking([]() -> exports::ExportStep<base::fs::TempDirGuard> {
    auto dir = exports::create_export_temp_dir(base::work_folders::kSequenceVideo);
    if (!dir) return dir;
    for (const char* sub : {"json", "frames"})
      if (::mkdir((dir->path() / sub).c_str(), 0700) != 0)
        return exports::err("Failed to create temp dir: " + base::text::os_error_text(errno));
    return dir;
  });
  auto work_dir = co_await std::move(make_work_dir);
  if (!work_dir) co_return send(sender, error_message(work_dir.error().message));
  base::fs::TempDirGuard guard = std::move(*work_dir);
  const fs::path json_dir = guard.path() / "json";
  const fs::path frames_dir = guard.path() / "frames";

  auto runs = package::run_sequence_scenes(std::move(*scenes), json_dir, prologue_file, fps);
  auto jsons = co_await std::move(runs);
  if (!jsons) {
    co_await remove_work_dir(guard);
    co_return send(sender, error_message(jsons.error().message));
  }

  const auto target = letterbox(params.width, params.height);
  auto reading = runtime::run_blocking([jsons = std::move(*jsons)] { return read_sequence_texts(jsons); });
  auto texts = co_await std::move(reading);
  base::Result<LoadedSequence> loaded;
  if (texts) {
    auto load = runtime::run_rendering([texts = std::move(*texts), target, codec = params.codec](frames::Worker&) {
      return frames::catch_panic(kRenderJob.task, [&] { return load_sequence(texts, target, codec); });
    });
    loaded = co_await std::move(load);
  } else {
    loaded = tl::make_unexpected(std::move(texts).error());
  }
  base::Status rendered;
  if (!loaded) {
    rendered = base::fail(std::move(loaded).error());
  } else {
    std::uint64_t total = 0;
    for (const auto& anim : loaded->anims) total += anim->frame_count(SceneSelector::sequence());
    // One job per animation, one after the other: each begins by clearing the image cache, and the frames
    // are numbered on across them.
    FrameProgress progress{.dir = frames_dir, .total = total, .sender = sender};
    const service::RenderingJobs::Job counted(state.rendering);
    std::uint64_t offset = 0;
    for (auto& anim : loaded->anims) {
      const std::uint32_t count = anim->frame_count(SceneSelector::sequence());
      auto job = runtime::run_frames(std::move(anim), {.count = count},
                                     video_recipe(SceneSelector::sequence(), loaded->fit),
                                     std::make_shared<ReportedFrameFiles>(progress, offset), kRenderJob);
      rendered = co_await std::move(job);
      if (!rendered) break;
      offset += count;
    }
  }
  auto finished = finish(sender, guard, std::move(rendered), frames_dir, std::move(*name),
                         std::move(params.codec), {.fps = fps, .crf = params.crf});
  co_await std::move(finished);
}

net::awaitable<service::Outcome> export_handler(service::AppState state, service::Request request,
                                                std::string /*param*/) {
  auto start = start_export<ExportParams>(std::move(state), request,
                                          [](auto... args) { return do_export(std::move(args)...); });
  co_return co_await std::move(start);
}

net::awaitable<service::Outcome> export_seq_video_handler(service::AppState state, service::Request request,
                                                          std::string /*param*/) {
  auto start = start_export<ExportSeqVideoParams>(
      std::move(state), request, [](auto... args) { return do_export_seq_video(std::move(args)...); });
  co_return co_await std::move(start);
}

}  // namespace server::video_export
