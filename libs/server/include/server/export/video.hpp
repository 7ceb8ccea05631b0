#pragma once

// The video exports: the current animation (POST /export-video) or a whole sequence of scene files (POST
// /export-seq-video) rendered to numbered PNG frames in a private work directory and encoded by ffmpeg into
// "exports". Both answer at once with a stream of server-sent events and run on as tasks of their own, so
// a client that goes away does not stop them.

#include "server/channel.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace server::video_export {

/// The codec of a request that names none.
[[nodiscard]] inline std::string default_codec() {
  return "h264";
}

/// The body of /export-video. Absent numbers keep these values; null means absent only for the optionals.
struct ExportParams {
  std::uint32_t width = 0;  // letterboxed to width × height when both are non-zero, else scale 1
  std::uint32_t height = 0;
  std::string filename{};  // the video's name inside "exports", used as given (no suffix added)
  std::uint32_t fps = 24;
  std::string codec = default_codec();
  std::uint32_t crf = 23;
  std::optional<std::uint32_t> from_frame{};
  std::optional<std::uint32_t> to_frame{};     // inclusive
  std::optional<std::uint32_t> scene_index{};  // frames are then local to that scene

  static constexpr std::string_view kName = "ExportParams";
  static constexpr auto fields() {
    using service::defaulted;
    using service::field;
    return std::tuple{
        defaulted("width", &ExportParams::width),        defaulted("height", &ExportParams::height),
        field("filename", &ExportParams::filename),      defaulted("fps", &ExportParams::fps),
        defaulted("codec", &ExportParams::codec),        defaulted("crf", &ExportParams::crf),
        field("from_frame", &ExportParams::from_frame),  field("to_frame", &ExportParams::to_frame),
        field("scene_index", &ExportParams::scene_index)};
  }
  friend bool operator==(const ExportParams&, const ExportParams&) = default;
};

/// The body of /export-seq-video.
struct ExportSeqVideoParams {
  std::string seq_path{};  // the sequence file, relative to the project directory
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string filename{};
  std::uint32_t fps = 24;  // for the scene runs and the video; 0 counts as 1
  std::string codec = default_codec();
  std::uint32_t crf = 23;

  static constexpr std::string_view kName = "ExportSeqVideoParams";
  static constexpr auto fields() {
    using service::defaulted;
    using service::field;
    return std::tuple{field("seq_path", &ExportSeqVideoParams::seq_path),
                      defaulted("width", &ExportSeqVideoParams::width),
                      defaulted("height", &ExportSeqVideoParams::height),
                      field("filename", &ExportSeqVideoParams::filename),
                      defaulted("fps", &ExportSeqVideoParams::fps),
                      defaulted("codec", &ExportSeqVideoParams::codec),
                      defaulted("crf", &ExportSeqVideoParams::crf)};
  }
  friend bool operator==(const ExportSeqVideoParams&, const ExportSeqVideoParams&) = default;
};

/// The progress queue: each value is one compact JSON message of the event stream.
using ProgressSender = channel::UnboundedSender<std::string>;

/// The messages, keys in ascending byte order.
[[nodiscard]] std::string progress_message(std::uint64_t done, std::uint64_t total);
[[nodiscard]] std::string ffmpeg_message();
[[nodiscard]] std::string done_message(std::string_view path);
[[nodiscard]] std::string error_message(std::string_view message);

/// Pushes `message`; a receiver that is gone (the client left) is not an error.
void send(ProgressSender& sender, std::string message);

/// The export of the current animation. Everything it reports goes through `sender`, ending with exactly
/// one "done" or "error" message; its work directory is gone before the sender is dropped.
[[nodiscard]] boost::asio::awaitable<void> do_export(service::AppState state, ExportParams params,
                                                     ProgressSender sender);

/// The export of a sequence of scene files, reported the same way.
[[nodiscard]] boost::asio::awaitable<void> do_export_seq_video(service::AppState state,
                                                               ExportSeqVideoParams params,
                                                               ProgressSender sender);

/// The routes: the JSON body (refused by the extractor with its own status), then the event stream over a
/// job started on its own.
[[nodiscard]] boost::asio::awaitable<service::Outcome> export_handler(service::AppState state,
                                                                      service::Request request,
                                                                      std::string param);
[[nodiscard]] boost::asio::awaitable<service::Outcome> export_seq_video_handler(service::AppState state,
                                                                                service::Request request,
                                                                                std::string param);

}  // namespace server::video_export
