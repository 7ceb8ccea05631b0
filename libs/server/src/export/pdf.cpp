/*
 * Turns the scenes of a sequence into one PDF and answers the request for it. The handler reads
 * the parameters and starts export_pdf, which waits for one JSON file per scene and passes their
 * paths to write_pdf. There each file is parsed, page_frames picks the frames, and their scenes
 * gather in one shared ClientPages; the document is written only after the last animation has
 * added its pages. The stop flag is looked at between these steps, and the flags in ClientPages
 * decide how a failure is worded and answered.
 */
#include "server/export/pdf.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "frames/pipeline.hpp"
#include "renderer_core/picture_warnings.hpp"
#include "server/export/prepare.hpp"
#include "server/frame_outputs.hpp"
#include "server/runtime.hpp"
#include "server/runtime_frames.hpp"

#include <array>
#include <set>
#include <utility>

namespace server::pdf_export {
namespace {

namespace fs = std::filesystem;
using engine::animdef::AnimationDef;
using engine::animdef::SceneSelector;

// The position in this array is cast straight to FrameSelection, so the order here must stay that
// of the enumerators.
constexpr std::array<std::string_view, 3> kSelections{"cue_frames", "cue_plus_key_frames", "all_frames"};

}  // namespace

base::json::ReadStatus read_value(base::json::Reader& reader, FrameSelection& out) {
  auto index = reader.variant(kSelections);
  if (!index) return tl::make_unexpected(std::move(index).error());
  out = static_cast<FrameSelection>(*index);
  return {};
}

// Returns frame numbers counted over the whole sequence, ascending and without repeats. With
// scenes starting at 0 and 30, cues {0, 10} and {0} give pages 0, 10 and 30; a key frame 5 in the
// second scene adds 35 under cue_plus_key_frames.
std::vector<std::uint32_t> page_frames(const AnimationDef& anim, FrameSelection selection) {
  if (selection == FrameSelection::all_frames) {
    std::vector<std::uint32_t> all(anim.frame_count(SceneSelector::sequence()));
    for (std::size_t f = 0; f < all.size(); ++f) all[f] = static_cast<std::uint32_t>(f);
    return all;
  }
  // The set makes one page of a frame that is both a cue and a key frame, and sorts by sequence
  // number whatever order the scenes list them in.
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

namespace {

// The scenes of the pages, in order, taken from one animation after another; a client that has gone stops
// the job at the next page.
class ClientPages final : public outputs::Pages {
 public:
  explicit ClientPages(const package::StopFlag& stop) : stop_(stop) {}

  // The flag is set besides failing, because the caller must tell a stop from a real failure and
  // does not go by the message.
  base::Status take(frames::MadeFrame& made) override {
    if (package::stopped(stop_)) {
      stopped = true;
      return base::fail("stopped");
    }
    return outputs::Pages::take(made);
  }
  // Every skipped frame ends the job, since a document with a page missing is not wanted as a
  // result. A crash leaves `failed` false, which makes write_pdf pass its message on without the
  // "Failed to create PDF: " prefix.
  base::Status skip(std::size_t, std::uint32_t, frames::FrameError error) override {
    failed = error.fault != frames::FrameFault::crashed;
    return base::fail(std::move(error.message));
  }

  bool failed = false;   // a frame failed to build
  bool stopped = false;  // the client has gone

 private:
  const package::StopFlag& stop_;
};

}  // namespace

boost::asio::awaitable<exports::ExportStep<std::string>> write_pdf(
    std::vector<fs::path> scene_jsons, fs::path output, FrameSelection selection, package::StopFlag stop,
    std::shared_ptr<service::RenderingJobs> rendering) {
  // One collector serves all the animations, so pages from later files follow those of earlier
  // ones, and its flags can still be read after a job has ended.
  auto pages = std::make_shared<ClientPages>(stop);
  // The scenes' pages and their drawing are one job: a picture is named once.
  auto pictures = std::make_shared<renderer_core::image_cache::PictureWarnings>();
  // Every way out of write_pdf goes through here. The stop is tested first, so it wins over
  // whatever error or path came along with it; other errors become status 500.
  const auto answer = [&](base::Result<std::string> written) -> exports::ExportStep<std::string> {
    if (pages->stopped) return tl::make_unexpected(package::stopped_failure());
    if (!written) return tl::make_unexpected(exports::ExportFailure{500, std::move(written).error().message});
    return std::move(*written);
  };
  const auto failed = [](const base::Error& error) {
    return base::fail("Failed to create PDF: " + error.message);
  };
  // Sets the flag that `answer` looks at; the text returned is dropped there.
  const auto gone = [&]() -> base::Result<std::string> {
    pages->stopped = true;
    return base::fail("stopped");
  };
  // Lives until the coroutine ends, so the job counts through reading, building and writing alike.
  const service::RenderingJobs::Job counted(std::move(rendering));
  for (const fs::path& json : scene_jsons) {
    if (package::stopped(stop)) co_return answer(gone());
    auto read = runtime::run_blocking([json] { return base::fs::read_text_file(json); });
    auto text = co_await std::move(read);
    if (!text) co_return answer(failed(text.error()));
    auto parse = runtime::run_rendering(
        [text = std::move(*text)](frames::Worker&) -> base::Result<std::shared_ptr<const AnimationDef>> {
          auto anim = AnimationDef::from_json(text);
          if (!anim) return base::fail(std::move(anim).error());
          return std::make_shared<const AnimationDef>(std::move(*anim));
        });
    auto anim = co_await std::move(parse);
    if (!anim) co_return answer(failed(anim.error()));
    // One frame at a time, so the pages keep their order and the first failure is the earliest.
    frames::FrameList listed{.listed = page_frames(**anim, selection)};
    // The animation is moved into the job, so page_frames must have run before this. With draw off
    // the frames are only built; the drawing comes with write_pdf_file, from the collected scenes.
    auto job = runtime::run_frames(std::move(*anim), std::move(listed), {.draw = false}, pages,
                                   {.lanes = 1, .task = "PDF task"}, pictures);
    auto built = co_await std::move(job);
    // A stop also comes back as a failed job, so it has to be ruled out before the error is read.
    if (pages->stopped) co_return answer(gone());
    if (!built)
      co_return answer(pages->failed ? failed(built.error()) : base::fail(std::move(built).error()));
  }
  // Catches a client that left after the last page was taken, and stands as the last check before
  // the write when the list of scenes is empty.
  if (package::stopped(stop)) co_return answer(gone());
  // Through a temporary file and a rename, so a failed write never leaves half a document, and a client
  // that has gone meanwhile none at all.
  auto write = runtime::run_blocking([pages, pictures, output, stop, &failed, &gone]() -> base::Result<std::string> {
    const renderer_core::image_cache::PictureWarningScope scope(pictures);
    auto placed =
        outputs::write_pdf_file(pages->scenes, output, "PDF task", [&] { return package::stopped(stop); });
    // The order matters: a stop sets the flag for `answer`, a crash keeps its own text, and what
    // is left gets the PDF prefix.
    if (!placed && placed.error().stopped) return gone();
    if (!placed && placed.error().crashed) return base::fail(std::move(placed).error().error);
    if (!placed) return failed(placed.error().error);
    return base::fs::display(output);
  });
  auto written = co_await std::move(write);
  co_return answer(std::move(written));
}

// `prepared` stays in this coroutine until the PDF is written: only the two paths are moved out of
// it, while its guard keeps the directory with the scene JSON files that write_pdf still has to
// read.
boost::asio::awaitable<exports::ExportAnswer> export_pdf(service::AppState state, ExportPdfParams params,
                                                         package::StopFlag stop) {
  // Copied out first, as `state` is moved into the preparation below.
  auto rendering = state.rendering;
  auto prepare =
      exports::prepare_sequence_export(std::move(state), std::move(params.seq_path),
                                       std::move(params.filename), ".pdf", base::work_folders::kPdfExport, params.fps);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return exports::ExportAnswer{prepared.error().status, prepared.error().result()};
  // The preparation is not given the stop flag, so a client that left during the scene runs is
  // noticed here.
  if (package::stopped(stop)) {
    const exports::ExportFailure failure = package::stopped_failure();
    co_return exports::ExportAnswer{failure.status, failure.result()};
  }

  auto job = write_pdf(std::move(prepared->scene_jsons), std::move(prepared->output), params.frame_selection,
                       stop, std::move(rendering));
  auto written = co_await std::move(job);
  if (!written) co_return exports::ExportAnswer{written.error().status, written.error().result()};
  co_return exports::ExportAnswer{200, exports::ExportResult{true, std::move(*written), std::nullopt}};
}

boost::asio::awaitable<service::Outcome> export_pdf_handler(service::AppState state, service::Request request,
                                                            std::string /*param*/) {
  // A body that is JSON but names no known selection is a well-formed request the export cannot serve.
  auto params = service::json_body<ExportPdfParams>(request, service::http::status::unprocessable_entity);
  if (!params) co_return std::move(params).error();
  co_return package::answer_while_connected(
      request, [state = std::move(state), params = std::move(*params)](package::StopFlag stop) {
        // Returns the coroutine of export_pdf, which takes its arguments by value, so nothing in
        // it refers to this lambda's captures once it is suspended.
        return export_pdf(state, params, std::move(stop));
      });
}

}  // namespace server::pdf_export
