#pragma once

// The batch rendering commands: an animation file rendered to numbered PNG frames, to a video through
// ffmpeg, or to a multi-page PDF.

#include "engine/animdef.hpp"
#include "server/args.hpp"
#include "server/ffmpeg.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server {

/// Reads the animation file (on the blocking pool) and parses it. Nothing after printing "error: failed
/// to read {}: {}" (a file that is missing, not a regular file or not UTF-8) or "error: failed to parse
/// animation JSON: {}".
[[nodiscard]] boost::asio::awaitable<std::optional<engine::animdef::AnimationDef>> load_anim(
    std::filesystem::path path);

/// The rendering subcommands: load the animation, apply the font options, run the job. Each gives the
/// exit status: 0 on success, 1 after its error line.
[[nodiscard]] boost::asio::awaitable<int> run_render_png(cmd::RenderPng cmd);
[[nodiscard]] boost::asio::awaitable<int> run_render_video(cmd::RenderVideo cmd);
[[nodiscard]] boost::asio::awaitable<int> run_render_pdf(cmd::RenderPdf cmd);

}  // namespace server

namespace server::render {

/// Renders `frames` (absent: every frame) into `output_dir` (created with its parents) as frame{n}.png,
/// with frame{n}.json holding the scene tree when `write_tree` is set, on a pool of `threads` workers
/// (absent or 0: one per processor). A frame listed twice is rendered twice; each file is written under
/// a temporary name and renamed into place, so writers never share a file. On success prints "rendered
/// {} frame(s) to {}" on standard output and returns true; on failure prints the one error line on
/// standard error and returns false, keeping the files already written.
[[nodiscard]] boost::asio::awaitable<bool> render_anim_to_dir(
    engine::animdef::AnimationDef anim, std::filesystem::path output_dir,
    std::optional<std::vector<std::uint32_t>> frames, std::optional<std::uint64_t> threads,
    std::optional<Resolution> target_resolution, bool write_tree);

/// Checks for ffmpeg, that the output can take a video (check_video_target) and that the encoder takes the
/// frame size, all before any frame is rendered; then renders every
/// frame into a new private temporary directory "tarnivolk-video-{ms}" under TMPDIR (made with its parents;
/// mode 0700; a suffix when the name is taken), creates the output's parent directory, encodes, and
/// prints "video written to {}". The temporary directory is removed on success and on every failure;
/// each failure prints its line and gives false.
[[nodiscard]] boost::asio::awaitable<bool> render_anim_to_video(engine::animdef::AnimationDef anim,
                                                                std::filesystem::path output_file,
                                                                std::string codec, EncodeRates rates,
                                                                std::optional<std::uint64_t> threads,
                                                                std::optional<Resolution> target_resolution);

/// Builds the scene of each entry of `frames` (absent: every frame), in order, on one blocking thread,
/// renders them as the pages of one PDF document and writes it to `output_file` through a temporary file
/// beside it and a rename: an existing file there survives every failure. The file's directory is not
/// created. Prints "rendered {} frame(s) to PDF at {}" on success; each failure prints its line ("PDF
/// task panicked: {}" for a crash) and gives false.
[[nodiscard]] boost::asio::awaitable<bool> render_anim_to_pdf(
    engine::animdef::AnimationDef anim, std::filesystem::path output_file,
    std::optional<std::vector<std::uint32_t>> frames);

}  // namespace server::render
