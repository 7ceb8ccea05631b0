/*
 * Turns made frames into files. FrameFiles writes a PNG for each frame it takes, with the scene as
 * JSON beside it on request. Pages instead gathers the scenes in memory, in the form
 * write_pdf_file needs to draw them into a single document.
 */
#include "server/frame_outputs.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "frames/panic.hpp"
#include "renderer_core/scene_json.hpp"
#include "renderer_pdf/pdf.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

namespace server::outputs {

namespace fs = std::filesystem;

FrameFiles::FrameFiles(fs::path dir, FrameFileOptions options) : dir_(std::move(dir)), options_(options) {}

base::Status FrameFiles::take(frames::MadeFrame& made) {
  // With by_position set, offset 10 and position 2 give frame12.png whatever the frame's own
  // number; without it, number 40 gives frame40.png.
  const std::uint64_t k = options_.by_position ? options_.offset + made.position : made.number;
  const auto write = [&](std::string_view extension, std::string_view bytes) -> base::Status {
    const fs::path file = dir_ / fmt::format("frame{}.{}", k, extension);
    if (auto written = base::fs::write_file_atomic(file, bytes, base::fs::Flush::no); !written)
      return base::fail(std::move(written).error().wrap("failed to write " + base::fs::display(file)));
    if (options_.log)
      TV_INFO("server::render", fmt::format("wrote {}", base::fs::display(file)),
              base::log::field("frame", made.number));
    return {};
  };
  TV_TRY_STATUS(write("png", *made.encoded));
  if (options_.write_tree) TV_TRY_STATUS(write("json", renderer_core::scene::to_json(*made.scene)));
  return {};
}

base::Status Pages::take(frames::MadeFrame& made) {
  scenes.push_back(std::move(*made.scene));  // one frame at a time, in order
  return {};
}

tl::expected<void, PdfFailure> write_pdf_file(std::vector<renderer_core::scene::Scene>& scenes,
                                              const fs::path& output, std::string_view task,
                                              const std::function<bool()>& stopped) {
  const auto failed = [&output](base::Error error) {
    return tl::make_unexpected(PdfFailure{std::move(error).wrap("failed to write " + base::fs::display(output))});
  };
  // Stays true only when the drawing throws. catch_panic hands back a failure for a throw and for
  // a returned error alike, and this flag tells PdfFailure which it was.
  bool crashed = true;
  auto document = frames::catch_panic(task, [&]() -> base::Result<std::string> {
    auto drawn = renderer_pdf::render_to_pdf(std::span<const renderer_core::scene::Scene>(scenes));
    crashed = false;
    return drawn;
  });
  if (!document) return tl::make_unexpected(PdfFailure{std::move(document).error(), crashed});
  // The document is complete, so the scenes are dropped before the disk work; after a failed
  // drawing the caller still has them.
  scenes.clear();
  auto pending = base::fs::PendingFile::create(output);
  if (!pending) return failed(std::move(pending).error());
  if (auto saved = pending->write(*document); !saved) return failed(std::move(saved).error());
  // Last point where a stop counts: the bytes are written but not committed, so output is still
  // untouched. An empty function means no stop can be asked for.
  if (stopped && stopped()) return tl::make_unexpected(PdfFailure{base::Error{"stopped"}, false, true});
  if (auto placed = pending->commit(); !placed) return failed(std::move(placed).error());
  return {};
}

}  // namespace server::outputs
