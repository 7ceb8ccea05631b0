#pragma once

// Encoding a directory of numbered PNG frames into a video with the external ffmpeg, run from an
// argument vector (never a shell) and awaited without holding a thread.

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace server::render {

/// Frame rate and quality of one encode. Both are plain unsigned numbers that the callers list in
/// different orders, hence the named fields.
struct EncodeRates {
  std::uint32_t fps = 24;  // frames per second of the numbered input images; 0 is passed on as is
  std::uint32_t crf = 23;  // constant rate factor handed to the encoder
};

/// The encoder chosen for a codec name and its two extra arguments.
struct Encoder {
  std::string_view name;
  std::array<std::string_view, 2> extra;

  friend bool operator==(const Encoder&, const Encoder&) = default;
};

/// "vp9" gives libvpx-vp9 with "-b:v 0", "h265" libx265 with "-pix_fmt yuv420p"; every other text (compared
/// byte for byte: upper case and trailing spaces included) gives libx264 with "-pix_fmt yuv420p".
[[nodiscard]] Encoder encoder_for_codec(std::string_view codec);

/// The whole ffmpeg command line, program name first: -y -framerate FPS -i DIR/frame%d.png -c:v ENCODER
/// EXTRA EXTRA -crf CRF OUTPUT. Paths are passed as UTF-8 (invalid bytes replaced with U+FFFD); a path
/// whose text starts with "-" gets "./" in front, so ffmpeg cannot read it as an option.
[[nodiscard]] std::vector<std::string> ffmpeg_command(const std::filesystem::path& frames_dir,
                                                      const std::filesystem::path& output,
                                                      std::string_view codec, EncodeRates rates);

/// The last four lines of ffmpeg's standard error joined with " | ": decoded lossily, split at line
/// feeds (a carriage return right before one goes with it; a final line feed starts no empty line).
[[nodiscard]] std::string stderr_tail(std::string_view captured);

/// True when "ffmpeg -version" starts and exits with status 0 (its output discarded, standard input
/// inherited).
[[nodiscard]] boost::asio::awaitable<bool> ffmpeg_available();

/// Encodes `frames_dir`/frame0.png, frame1.png, ... into `output`, overwriting it. Errors: "failed to run
/// ffmpeg: {}" (cannot start, read or wait; the system's reason) and "ffmpeg failed: {}" (exit status not
/// success; the stderr_tail). Standard input is inherited. Never prints; leaves the frames and whatever
/// ffmpeg wrote as they are. Any number of calls may run at once.
[[nodiscard]] boost::asio::awaitable<base::Status> run_ffmpeg(std::filesystem::path frames_dir,
                                                              std::filesystem::path output,
                                                              std::string codec, EncodeRates rates);

}  // namespace server::render
