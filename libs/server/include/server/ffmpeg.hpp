#pragma once

// Encoding a directory of numbered PNG frames into a video with the external ffmpeg, run from an
// argument vector (never a shell) and awaited without holding a thread.

#include "base/result.hpp"
#include "engine/animdef.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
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
/// EXTRA EXTRA -crf CRF, the BT.709 conversion and tags (-vf scale=out_color_matrix=bt709:out_range=tv
/// -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv), -tag:v hvc1 for libx265, and
/// OUTPUT. Paths are passed as UTF-8 (invalid bytes replaced with U+FFFD); a path
/// whose text starts with "-" gets "./" in front, so ffmpeg cannot read it as an option.
[[nodiscard]] std::vector<std::string> ffmpeg_command(const std::filesystem::path& frames_dir,
                                                      const std::filesystem::path& output,
                                                      std::string_view codec, EncodeRates rates);

/// The last four lines of ffmpeg's standard error joined with " | ": decoded lossily, split at line
/// feeds (a carriage return right before one goes with it; a final line feed starts no empty line).
[[nodiscard]] std::string stderr_tail(std::string_view captured);

/// Whether the codec's encoder can take frames of this size: libx264 and libx265 (4:2:0) need an even width
/// and height. Fails with "libx264 cannot encode frames of 1279x719 pixels: their width and height must be
/// even".
[[nodiscard]] base::Status check_frame_size(std::string_view codec, std::uint32_t width,
                                            std::uint32_t height);

/// A frame's width and height in pixels.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The size at scale 1 of the scene of `frame`, built here; nothing for a scene that cannot be built.
[[nodiscard]] std::optional<FrameSize> frame_size_of(const engine::animdef::AnimationDef& anim,
                                                     std::uint32_t frame, engine::animdef::SceneSelector selector);

/// check_frame_size for the frames of a video from `frame` of `anim` on: `target` when given, else the size
/// at scale 1 of that frame's scene, built here (a scene that cannot be built passes: rendering it reports
/// why). For the start of a job, before any frame is rendered.
[[nodiscard]] base::Status check_video_size(const engine::animdef::AnimationDef& anim, std::uint32_t frame,
                                            engine::animdef::SceneSelector selector,
                                            std::optional<FrameSize> target, std::string_view codec);

/// Whether `output` can take the video, for the start of a job: it is not a directory, its name ends in
/// the extension of a video container (.mp4, .mkv, .webm, .mov, ...; ffmpeg picks the container by it),
/// its nearest existing folder is a folder, and a file can be made there (tried with a temporary file that
/// goes at once). Blocks on the file system. Fails with "cannot write the video to {output}: {why}".
[[nodiscard]] base::Status check_video_target(const std::filesystem::path& output);

/// True when "ffmpeg -version" starts and exits with status 0 (its output discarded, standard input
/// /dev/null).
[[nodiscard]] boost::asio::awaitable<bool> ffmpeg_available();

/// Encodes `frames_dir`/frame0.png, frame1.png, ... into `output`, replacing it. ffmpeg writes a temporary
/// file beside `output` (base::fs::PendingFile), renamed over it only when ffmpeg exits with status 0, the
/// file is not empty and ffmpeg's standard error shows no write failure; otherwise the old file stays as it
/// was and the temporary goes. Errors: "failed to write {output}: {}" (the temporary cannot be made or
/// renamed), "failed to run ffmpeg: {}" (cannot start, read or wait; the system's reason) and "ffmpeg
/// failed: {}" (the stderr_tail). Standard input is /dev/null. Never prints; leaves the frames as they are.
/// Any number of calls may run at once, for one output too: each leaves a whole file.
[[nodiscard]] boost::asio::awaitable<base::Status> run_ffmpeg(std::filesystem::path frames_dir,
                                                              std::filesystem::path output, std::string codec,
                                                              EncodeRates rates);

}  // namespace server::render
