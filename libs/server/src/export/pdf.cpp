#include "server/export/pdf.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/pdf.hpp"
#include "server/export/prepare.hpp"
#include "server/runtime.hpp"

#include <array>
#include <set>
#include <span>
#include <utility>

namespace server::pdf_export {
namespace {

namespace fs = std::filesystem;
using engine::animdef::AnimationDef;
using engine::animdef::SceneSelector;

constexpr std::array<std::string_view, 3> kSelections{"cue_frames", "cue_plus_key_frames", "all_frames"};

tl::unexpected<exports::ExportFailure> pdf_failure(std::string message) {
  return tl::make_unexpected(exports::ExportFailure{500, "Failed to create PDF: " + std::move(message)});
}

}  // namespace

base::json::ReadStatus read_value(base::json::Reader& reader, FrameSelection& out) {
  auto index = reader.variant(kSelections);
  if (!index) return tl::make_unexpected(std::move(index).error());
  out = static_cast<FrameSelection>(*index);
  return {};
}

std::vector<std::uint32_t> page_frames(const AnimationDef& anim, FrameSelection selection) {
  if (selection == FrameSelection::all_frames) {
    std::vector<std::uint32_t> all(anim.frame_count(SceneSelector::sequence()));
    for (std::size_t f = 0; f < all.size(); ++f) all[f] = static_cast<std::uint32_t>(f);
    return all;
  }
  std::set<std::uint32_t> frames;
  const auto infos = anim.scene_infos();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const std::uint32_t start = anim.scene_starts[i];  // frame sums wrap, as everywhere in the engine
    for (const std::uint32_t cue : infos[i].cue_frames) frames.insert(start + cue);
    if (selection == FrameSelection::cue_plus_key_frames)
      for (const std::uint32_t key : infos[i].key_frames) frames.insert(start + key);
  }
  return {frames.begin(), frames.end()};
}

exports::ExportStep<std::string> write_pdf(const std::vector<fs::path>& scene_jsons, const fs::path& output,
                                           FrameSelection selection, const package::StopFlag& stop) {
  try {
    std::vector<renderer_core::scene::Scene> pages;
    for (const fs::path& json : scene_jsons) {
      if (package::stopped(stop)) return tl::make_unexpected(package::stopped_failure());
      auto text = base::fs::read_text_file(json);
      if (!text) return pdf_failure(std::move(text).error().message);
      auto anim = AnimationDef::from_json(*text);
      if (!anim) return pdf_failure(std::move(anim).error().message);
      renderer_core::image_cache::clear_image_cache();
      for (const std::uint32_t frame : page_frames(*anim, selection)) {
        if (package::stopped(stop)) {
          renderer_core::glyph_cache::prune_text_cache();
          return tl::make_unexpected(package::stopped_failure());
        }
        auto scene = anim->build_scene(frame, SceneSelector::sequence());
        if (!scene) {
          renderer_core::glyph_cache::prune_text_cache();
          return pdf_failure(std::move(scene).error().message);
        }
        pages.push_back(std::move(*scene));
      }
      renderer_core::glyph_cache::prune_text_cache();
    }
    if (package::stopped(stop)) return tl::make_unexpected(package::stopped_failure());
    auto document = renderer_pdf::render_to_pdf(std::span<const renderer_core::scene::Scene>(pages));
    if (!document) return pdf_failure(std::move(document).error().message);
    pages.clear();
    // Through a temporary file and a rename, so a failed write never leaves half a document, and a client
    // that has gone meanwhile none at all.
    auto pending = base::fs::PendingFile::create(output);
    if (!pending) return pdf_failure(std::move(pending).error().message);
    if (auto written = pending->write(*document); !written)
      return pdf_failure(std::move(written).error().message);
    if (package::stopped(stop)) return tl::make_unexpected(package::stopped_failure());
    if (auto placed = pending->commit(); !placed) return pdf_failure(std::move(placed).error().message);
    return base::text::lossy_utf8(output.native());
  } catch (...) {
    return tl::make_unexpected(
        exports::ExportFailure{500, "PDF task panicked: " + base::current_exception_text()});
  }
}

boost::asio::awaitable<exports::ExportAnswer> export_pdf(service::AppState state, ExportPdfParams params,
                                                         package::StopFlag stop) {
  auto prepare =
      exports::prepare_sequence_export(std::move(state), std::move(params.seq_path),
                                       std::move(params.filename), ".pdf", "tarnivolk-pdf-", params.fps);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return exports::ExportAnswer{prepared.error().status, prepared.error().result()};
  if (package::stopped(stop)) {
    const exports::ExportFailure failure = package::stopped_failure();
    co_return exports::ExportAnswer{failure.status, failure.result()};
  }

  auto job = runtime::run_blocking([jsons = std::move(prepared->scene_jsons),
                                    output = std::move(prepared->output), selection = params.frame_selection,
                                    stop] { return write_pdf(jsons, output, selection, stop); });
  auto written = co_await std::move(job);
  if (!written) co_return exports::ExportAnswer{written.error().status, written.error().result()};
  co_return exports::ExportAnswer{200, exports::ExportResult{true, std::move(*written), std::nullopt}};
}

boost::asio::awaitable<service::Outcome> export_pdf_handler(service::AppState state, service::Request request,
                                                            std::string /*param*/) {
  auto params = service::json_body<ExportPdfParams>(request);
  if (!params) {
    // A body that is JSON but names no known selection is a well-formed request the export cannot serve.
    service::Response refused = std::move(params).error();
    if (refused.body().find("JSON body: unknown variant") != std::string::npos)
      refused.result(service::http::status::unprocessable_entity);
    co_return refused;
  }
  co_return package::answer_while_connected(
      request, [state = std::move(state), params = std::move(*params)](package::StopFlag stop) {
        return export_pdf(state, params, std::move(stop));
      });
}

}  // namespace server::pdf_export
