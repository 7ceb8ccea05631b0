#pragma once

// What the batch commands and the exports make of a job's frames, written once for both: PNG files in a
// directory, the scenes of the pages of a document, and those pages put into one PDF file.

#include "base/result.hpp"
#include "frames/pipeline.hpp"
#include "renderer_core/scene.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace server::outputs {

struct FrameFileOptions {
  bool by_position = false;  // "frame{offset + position}.png" (a video's input), else "frame{number}.png"
  std::uint64_t offset = 0;
  bool write_tree = false;  // the scene too, as "frame{k}.json"
  bool log = false;         // "wrote {file}" for each file
};

/// Writes each frame's PNG, the worker's own bytes, into `dir`. Files go through a temporary name and a
/// rename, so two workers given the same frame never write into one file; unflushed, as frames come by
/// the thousand and a crash only asks to render them again.
class FrameFiles : public frames::Sink {
 public:
  FrameFiles(std::filesystem::path dir, FrameFileOptions options);

  [[nodiscard]] base::Status take(frames::MadeFrame& made) override;
  void end(base::Status /*outcome*/) override {}

 private:
  std::filesystem::path dir_;
  FrameFileOptions options_;
};

/// The scenes of a job kept in list order, for the pages of a document: give its job one lane.
class Pages : public frames::Sink {
 public:
  [[nodiscard]] base::Status take(frames::MadeFrame& made) override;
  void end(base::Status /*outcome*/) override {}

  std::vector<renderer_core::scene::Scene> scenes;
};

struct PdfFailure {
  base::Error error;
  bool crashed = false;  // the drawing crashed: the error is the crash report of the task
  bool stopped = false;  // `stopped` said so before the document was put in place
};

/// Draws `scenes` as the pages of one PDF document (a crash reads "{task} panicked: ...") and replaces
/// `output` with it through a temporary file beside it and a rename: a failure leaves an existing file
/// whole. The scenes are let go once drawn. `stopped`, when given, is asked once the document is written,
/// before it is put in place. Blocking.
[[nodiscard]] tl::expected<void, PdfFailure> write_pdf_file(std::vector<renderer_core::scene::Scene>& scenes,
                                                            const std::filesystem::path& output,
                                                            std::string_view task,
                                                            const std::function<bool()>& stopped = {});

}  // namespace server::outputs
