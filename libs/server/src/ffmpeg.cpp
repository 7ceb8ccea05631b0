#include "server/ffmpeg.hpp"

#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "server/child_async.hpp"

#include <fmt/format.h>

#include <deque>
#include <utility>

namespace server::render {
namespace {

namespace net = boost::asio;

std::string argument_path(const std::filesystem::path& path) {
  std::string text = base::text::lossy_utf8(path.native());
  if (text.starts_with('-')) text.insert(0, "./");
  return text;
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
  return {"ffmpeg",
          "-y",
          "-framerate",
          fmt::format("{}", rates.fps),
          "-i",
          argument_path(frames_dir / "frame%d.png"),
          "-c:v",
          std::string(encoder.name),
          std::string(encoder.extra[0]),
          std::string(encoder.extra[1]),
          "-crf",
          fmt::format("{}", rates.crf),
          argument_path(output)};
}

std::string stderr_tail(std::string_view captured) {
  const std::string text = base::text::lossy_utf8(captured);
  constexpr std::size_t kKeep = 4;
  std::deque<std::string_view> lines;
  const std::string_view rest(text);
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t end = rest.find('\n', start);
    std::string_view line = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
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

net::awaitable<bool> ffmpeg_available() {
  base::process::Command check;
  check.argv = {"ffmpeg", "-version"};
  check.stdout_mode = base::process::Stdio::null;
  check.stderr_mode = base::process::Stdio::null;
  const auto status = co_await child_async::run(std::move(check));
  co_return status && status->success();
}

net::awaitable<base::Status> run_ffmpeg(std::filesystem::path frames_dir, std::filesystem::path output,
                                        std::string codec, EncodeRates rates) {
  base::process::Command command;
  command.argv = ffmpeg_command(frames_dir, output, codec, rates);
  // ffmpeg writes the video in place: should the program be interrupted meanwhile, the half-written file
  // goes with ffmpeg.
  const base::interrupt::Registration partial = base::interrupt::Hold().track_file(output);
  const auto run = co_await child_async::run_capture(std::move(command));
  if (!run) co_return base::fail(fmt::format("failed to run ffmpeg: {}", run.error().message));
  if (!run->status.success()) co_return base::fail(fmt::format("ffmpeg failed: {}", stderr_tail(run->err)));
  co_return base::Status{};
}

}  // namespace server::render
