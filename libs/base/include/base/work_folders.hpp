#pragma once

// The prefixes of the work folders the program's jobs make in TMPDIR, in one list: the jobs name their
// folders from it, and the start of the service removes from it what killed processes left.

#include <array>
#include <string_view>

namespace base::work_folders {

inline constexpr std::string_view kVideoExport = "tarnivolk-export-";      // the video export
inline constexpr std::string_view kSequenceVideo = "tarnivolk-seqvideo-";  // the sequence video export
inline constexpr std::string_view kPdfExport = "tarnivolk-pdf-";           // the PDF export
inline constexpr std::string_view kPackageExport = "tarnivolk-pkg-";       // the package export
inline constexpr std::string_view kRenderVideo = "tarnivolk-video-";       // `render-video`
inline constexpr std::string_view kSceneRun = "tarnivolk-run-";            // a scene run's tree file
inline constexpr std::string_view kPlayer = "tarnivolk-player-";           // a package's pictures in `play`

inline constexpr std::array<std::string_view, 7> kAll{
    kVideoExport, kSequenceVideo, kPdfExport, kPackageExport, kRenderVideo, kSceneRun, kPlayer};

}  // namespace base::work_folders
