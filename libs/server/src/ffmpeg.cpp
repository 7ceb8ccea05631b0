#include "server/ffmpeg.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "renderer_skia/render.hpp"
#include "server/child_async.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

namespace server::render {
namespace {

namespace net = boost::asio;

std::string argument_path(const std::filesystem::path& path) {
  std::string text = base::fs::display(path);
  if (text.starts_with('-')) text.insert(0, "./");
  return text;
}

// What ffmpeg says on standard error when the video could not be written whole. After some of these (a
// disk that fills while the trailer is written) ffmpeg 5.1 still exits with status 0.
constexpr std::array<std::string_view, 7> kWriteFailures = {"Error writing trailer",
                                                            "Error submitting a packet to the muxer",
                                                            "av_interleaved_write_frame()",
                                                            "No space left on device",
                                                            "Disk quota exceeded",
                                                            "File too large",
                                                            "Input/output error"};

bool shows_write_failure(std::string_view err) {
  return std::any_of(kWriteFailures.begin(), kWriteFailures.end(),
                     [&](std::string_view failure) { return err.find(failure) != std::string_view::npos; });
}

bool needs_even_size(std::string_view encoder) {
  return encoder == "libx264" || encoder == "libx265";
}

// The containers that take the encoders' streams, by the extensions ffmpeg knows them by.
constexpr std::array<std::string_view, 13> kVideoExtensions = {
    ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".flv", ".ts", ".m2ts", ".mts", ".3gp", ".mxf", ".nut"};

bool has_video_extension(const std::filesystem::path& output) {
  std::string extension = output.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
}

}  // namespace

Encoder encoder_for_codec(std::string_view codec) {
  if (codec == "vp9") return {"libvpx-vp9", {"-b:v", "0"}};
  if (codec == "h265") return {"libx265", {"-pix_fmt", "yuv420p"}};
  return {"libx264", {"-pix_fmt", "yuv420p"}};
}

std::vector<std::string> ffmpeg_command(const std::filesystem::path& frames_dir,
                                        const std::filesystem::path& output, std::string_view codec,
                                        EncodeRates rates) {
  const Encoder encoder = encoder_for_codec(codec);
  std::vector<std::string> command = {
      "ffmpeg", "-y", "-framerate", fmt::format("{}", rates.fps), "-i",
      argument_path(frames_dir / "frame%d.png"), "-c:v", std::string(encoder.name),
      std::string(encoder.extra[0]), std::string(encoder.extra[1]), "-crf", fmt::format("{}", rates.crf),
      // Players take HD video as BT.709: converted with that matrix and
      // said so, its colours are the frames' own.
      "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709", "-color_primaries", "bt709",
      "-color_trc", "bt709", "-color_range", "tv"};
  // Apple's players refuse HEVC tagged hev1, ffmpeg's default.
  if (encoder.name == "libx265") command.insert(command.end(), {"-tag:v", "hvc1"});
  command.push_back(argument_path(output));
  return command;
}

base::Status check_frame_size(std::string_view codec, std::uint32_t width, std::uint32_t height) {
  const Encoder encoder = encoder_for_codec(codec);
  if (needs_even_size(encoder.name) && (width % 2 != 0 || height % 2 != 0))
    return base::fail(
        fmt::format("{} cannot encode frames of {}x{} pixels: their width and height must be even",
                    encoder.name, width, height));
  return {};
}

std::string stderr_tail(std::string_view captured) {
  const std::string text = base::text::lossy_utf8(captured);
  constexpr std::size_t kKeep = 4;
  std::deque<std::string_view> lines;
  const std::string_view rest(text);
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t end = rest.find('\n', start);
    std::string_view line =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > kKeep) lines.pop_front();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string tail;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) tail += " | ";
    tail += lines[i];
  }
  return tail;
}

std::optional<FrameSize> frame_size_of(const engine::animdef::AnimationDef& anim, std::uint32_t frame,
                                       engine::animdef::SceneSelector selector) {
  const auto scene = anim.build_scene(frame, selector);
  if (!scene) return std::nullopt;
  const auto [width, height] = renderer_skia::render::scene_pixel_size(scene->width, scene->height, 1.0f);
  return FrameSize{width, height};
}

base::Status check_video_size(const engine::animdef::AnimationDef& anim, std::uint32_t frame,
                              engine::animdef::SceneSelector selector, std::optional<FrameSize> target,
                              std::string_view codec) {
  if (!needs_even_size(encoder_for_codec(codec).name)) return {};
  if (!target) target = frame_size_of(anim, frame, selector);
  if (!target) return {};
  return check_frame_size(codec, target->width, target->height);
}

base::Status check_video_target(const std::filesystem::path& output) {
  namespace fs = std::filesystem;
  const auto refuse = [&output](std::string_view why) {
    return base::fail(fmt::format("cannot write the video to {}: {}", base::fs::display(output), why));
  };
  std::error_code ec;
  if (fs::is_directory(output, ec)) return refuse("it is a directory");
  if (!has_video_extension(output))
    return refuse("its name has no video extension (such as .mp4, .mkv, .webm or .mov)");
  // The folders missing on the way are made after the frames: the nearest one there stands in for them.
  fs::path folder = output.parent_path();
  while (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec)) && folder != folder.parent_path())
    folder = folder.parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) return refuse(fmt::format("{} is not a folder", base::fs::display(folder)));
  const bool parent_exists = folder == (output.parent_path().empty() ? fs::path(".") : output.parent_path());
  // A file made and removed at once, as the encode's own will be: the permission bits alone do not tell (a
  // read-only mount, root).
  auto probe = base::fs::PendingFile::create(parent_exists ? output : folder / output.filename());
  if (!probe) return refuse(probe.error().message);
  return {};
}

net::awaitable<bool> ffmpeg_available() {
  base::process::Command check;
  check.argv = {"ffmpeg", "-version"};
  check.stdin_mode = base::process::Stdio::null;
  check.stdout_mode = base::process::Stdio::null;
  check.stderr_mode = base::process::Stdio::null;
  const auto status = co_await child_async::run(std::move(check));
  co_return status && status->success();
}

net::awaitable<base::Status> run_ffmpeg(std::filesystem::path frames_dir, std::filesystem::path output,
                                        std::string codec, EncodeRates rates) {
  // Written beside the target and renamed over it once whole, so a failed, killed or cut-short encode
  // leaves the previous video as it was. The temporary name keeps the extension, which decides the
  // container.
  std::optional<base::fs::PendingFile> pending;
  auto create = runtime::run_blocking([&pending, &output]() -> base::Status {
    auto made = base::fs::PendingFile::create(output);
    if (!made) return base::fail(std::move(made).error());
    pending.emplace(std::move(*made));
    return {};
  });
  if (auto created = co_await std::move(create); !created)
    co_return base::fail(
        fmt::format("failed to write {}: {}", base::fs::display(output), created.error().message));

  base::process::Command command;
  command.argv = ffmpeg_command(frames_dir, pending->temp(), codec, rates);
  // Off the terminal: ffmpeg reads keys from its standard input, and a background job that does is stopped.
  command.stdin_mode = base::process::Stdio::null;
  auto encode = child_async::run_capture(std::move(command));
  const auto run = co_await std::move(encode);
  if (!run) co_return base::fail(fmt::format("failed to run ffmpeg: {}", run.error().message));
  const std::string failed = fmt::format("ffmpeg failed: {}", stderr_tail(run->err));
  if (!run->status.success() || shows_write_failure(run->err)) co_return base::fail(failed);

  auto finish = runtime::run_blocking([&pending, &output, &failed]() -> base::Status {
    std::error_code ec;
    if (std::filesystem::file_size(pending->temp(), ec) == 0 || ec) return base::fail(failed);
    if (auto committed = pending->commit(); !committed)
      return base::fail(
          fmt::format("failed to write {}: {}", base::fs::display(output), committed.error().message));
    return {};
  });
  co_return co_await std::move(finish);
}

}  // namespace server::render
