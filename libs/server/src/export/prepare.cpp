#include "server/export/prepare.hpp"

#include "server/export/scene_runs.hpp"
#include "server/runtime.hpp"

#include <utility>

namespace server::exports {

boost::asio::awaitable<ExportStep<PreparedExport>> prepare_sequence_export(
    service::AppState state, std::string seq_path, std::string filename, std::string_view suffix,
    std::string_view prefix, std::uint32_t fps) {
  auto name = check_export_filename(filename);
  if (!name) co_return tl::make_unexpected(std::move(name).error());
  const std::string final_name = with_suffix(std::move(*name), suffix);

  auto read =
      runtime::run_blocking([seq_path = std::move(seq_path)] { return read_sequence_file(seq_path); });
  auto scenes = co_await std::move(read);
  if (!scenes) co_return tl::make_unexpected(std::move(scenes).error());

  const auto prologue =
      state.config->with([](const config::ProjectConfig& config) { return config.prologue; });
  const auto prologue_file = prologue_path(prologue);

  // Made here rather than on the blocking pool (it is one mkdir), so no moment passes in which the
  // directory exists without its guard. The guard removes it on every way out of this task, the task being
  // abandoned because the client has gone included (a running scene child is then killed by its own guard).
  auto work_dir = create_export_temp_dir(prefix);
  if (!work_dir) co_return tl::make_unexpected(std::move(work_dir).error());
  base::fs::TempDirGuard guard = std::move(*work_dir);

  auto runs = package::run_sequence_scenes(std::move(*scenes), guard.path(), prologue_file, scene_fps(fps));
  auto jsons = co_await std::move(runs);
  if (!jsons) co_return tl::make_unexpected(std::move(jsons).error());

  auto make_exports = runtime::run_blocking([] { return create_exports_dir(); });
  auto exports = co_await std::move(make_exports);
  if (!exports) co_return tl::make_unexpected(std::move(exports).error());
  co_return PreparedExport{std::move(guard), std::move(*jsons), *exports / final_name};
}

}  // namespace server::exports
