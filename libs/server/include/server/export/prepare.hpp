#pragma once

// The front half of the sequence exports that answer with one JSON object (PDF, package): the file name,
// the sequence file, a work directory, and one scene run per scene file into it.

#include "server/export/shared.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace server::exports {

/// What the export's own job works on. The guard removes the work directory with the scene files.
struct PreparedExport {
  base::fs::TempDirGuard work_dir;
  std::vector<std::filesystem::path> scene_jsons;  // in sequence order
  std::filesystem::path output;                    // "exports" joined with the final file name
};

/// The requested name (checked, `suffix` appended when missing), the scene runs of `seq_path` at
/// scene_fps(fps) with the configured prologue into a new work directory named `prefix`…, and the
/// "exports" directory, in this order. The first failing step is the result, with the work directory
/// already gone; abandoning the task removes it as well.
[[nodiscard]] boost::asio::awaitable<ExportStep<PreparedExport>> prepare_sequence_export(
    service::AppState state, std::string seq_path, std::string filename, std::string_view suffix,
    std::string_view prefix, std::uint32_t fps);

}  // namespace server::exports
