#include "server/export/package.hpp"

#include "base/text.hpp"
#include "player/create.hpp"
#include "server/export/scene_runs.hpp"
#include "server/runtime.hpp"

#include <utility>

namespace server::package {

ExportStep<std::string> write_package(const std::vector<std::filesystem::path>& scene_jsons, std::uint32_t fps,
                                      const std::filesystem::path& output) {
  try {
    if (auto written = player::create::create_package(scene_jsons, fps, output); !written)
      return tl::make_unexpected(ExportFailure{500, "Failed to create package: " + written.error().message});
    return base::text::lossy_utf8(output.native());
  } catch (...) {
    return tl::make_unexpected(ExportFailure{500, "Package task panicked: " + base::current_exception_text()});
  }
}

namespace {

ExportAnswer answer(const ExportFailure& failure) { return {failure.status, failure.result()}; }

}  // namespace

boost::asio::awaitable<ExportAnswer> export_player(service::AppState state, ExportPlayerParams params) {
  auto name = check_export_filename(params.filename);
  if (!name) co_return answer(name.error());
  const std::string filename = with_suffix(std::move(*name), ".tvpkg");

  auto read = runtime::run_blocking([seq_path = params.seq_path] { return read_sequence_file(seq_path); });
  auto scenes = co_await std::move(read);
  if (!scenes) co_return answer(scenes.error());

  const std::uint32_t fps = scene_fps(params.fps);
  const auto prologue = state.config->with([](const config::ProjectConfig& config) { return config.prologue; });
  const auto prologue_file = prologue_path(prologue);

  // Made here rather than on the blocking pool (it is one mkdir), so no moment passes in which the
  // directory exists without its guard. The guard removes it on every way out of this task, the task being
  // abandoned because the client has gone included (a running scene child is then killed by its own guard).
  auto work_dir = create_export_temp_dir("tarnivolk-pkg-");
  if (!work_dir) co_return answer(work_dir.error());
  base::fs::TempDirGuard guard = std::move(*work_dir);

  auto runs = run_sequence_scenes(*scenes, guard.path(), prologue_file, fps);
  auto jsons = co_await std::move(runs);
  if (!jsons) co_return answer(jsons.error());

  auto make_exports = runtime::run_blocking([] { return create_exports_dir(); });
  auto exports = co_await std::move(make_exports);
  if (!exports) co_return answer(exports.error());

  auto job = runtime::run_blocking(
      [jsons = std::move(*jsons), fps, output = *exports / filename] { return write_package(jsons, fps, output); });
  auto written = co_await std::move(job);
  if (!written) co_return answer(written.error());
  co_return ExportAnswer{200, ExportResult{true, std::move(*written), std::nullopt}};
}

boost::asio::awaitable<service::Outcome> export_player_handler(service::AppState state, service::Request request,
                                                             std::string /*param*/) {
  auto params = service::json_body<ExportPlayerParams>(request);
  if (!params) co_return std::move(params).error();
  auto run = export_player(std::move(state), std::move(*params));
  const ExportAnswer answer = co_await std::move(run);
  co_return service::body_response(request, static_cast<service::http::status>(answer.status), "application/json",
                                   answer.result.to_json());
}

}  // namespace server::package
