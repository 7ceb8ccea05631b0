#pragma once

// The PDF export of a sequence (POST /export-pdf): every scene file runs through Python into a JSON
// animation, and chosen frames of each animation become the pages of one document in "exports".

#include "base/json_reader.hpp"
#include "engine/animdef.hpp"
#include "server/export/package.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace server::pdf_export {

/// Which frames of an animation become pages. Written as "cue_frames", "cue_plus_key_frames", "all_frames".
enum class FrameSelection { cue_frames, cue_plus_key_frames, all_frames };

[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, FrameSelection& out);

/// The request body: an object with all four fields (others ignored, a repeated one refused), or an array of
/// the four values in this order.
struct ExportPdfParams {
  std::string seq_path;   // the sequence file, relative to the project directory
  std::string filename;   // the document's name inside "exports"; ".pdf" is appended when missing
  std::uint32_t fps = 0;  // for the scene runs only; 0 counts as 1
  FrameSelection frame_selection = FrameSelection::cue_frames;

  static constexpr std::string_view kName = "ExportPdfParams";
  static constexpr auto fields() {
    return std::tuple{service::field("seq_path", &ExportPdfParams::seq_path),
                      service::field("filename", &ExportPdfParams::filename),
                      service::field("fps", &ExportPdfParams::fps),
                      service::field("frame_selection", &ExportPdfParams::frame_selection)};
  }
  friend bool operator==(const ExportPdfParams&, const ExportPdfParams&) = default;
};

/// The global frames of `anim` that become pages, ascending and each once. Cue and key frames are local to
/// their scene and shifted by its first global frame; key frames past a scene's end are kept as they fall.
[[nodiscard]] std::vector<std::uint32_t> page_frames(const engine::animdef::AnimationDef& anim,
                                                     FrameSelection selection);

/// The pages of every scene file in order, rendered into `output`; gives its path as text. The files are
/// read and the document written on the blocking pool, the animations parsed and the pages built on the
/// render executor, counted among `rendering`'s jobs. "Failed to create PDF: {}" with the failing step's
/// message, "PDF task panicked: {}". Once `stop` is set it stops at the next page and writes nothing.
[[nodiscard]] boost::asio::awaitable<exports::ExportStep<std::string>> write_pdf(
    std::vector<std::filesystem::path> scene_jsons, std::filesystem::path output, FrameSelection selection,
    package::StopFlag stop, std::shared_ptr<service::RenderingJobs> rendering);

/// Everything after the body has been read. The work directory is gone before this completes.
[[nodiscard]] boost::asio::awaitable<exports::ExportAnswer> export_pdf(service::AppState state,
                                                                       ExportPdfParams params,
                                                                       package::StopFlag stop = {});

/// The route: the JSON body (an unknown frame selection is 422, other refusals the extractor's own), then
/// export_pdf, answered as JSON while the client waits for it (package::answer_while_connected).
[[nodiscard]] boost::asio::awaitable<service::Outcome> export_pdf_handler(service::AppState state,
                                                                          service::Request request,
                                                                          std::string param);

}  // namespace server::pdf_export
