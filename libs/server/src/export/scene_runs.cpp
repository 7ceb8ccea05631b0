/*
 * Runs the Python scene files of a sequence and leaves one JSON file for each in a given
 * directory. run_sequence_scenes numbers the outputs and calls run_python_to_json for one scene
 * after another, turning the first failure into a 500 that names the scene.
 */
#include "server/export/scene_runs.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/child_async.hpp"
#include "server/lancher/launcher.hpp"

#include <system_error>

namespace server::package {

boost::asio::awaitable<base::Status> run_python_to_json(std::string scene, std::filesystem::path json_path,
                                                        std::optional<std::filesystem::path> prologue,
                                                        std::uint32_t fps) {
  const std::uint64_t run_id = lancher::RUN_ID.fetch_add(1);
  TV_INFO("server::package", "run_python_to_json for player package", base::log::field("run_id", run_id),
          base::log::field("path", scene));
  auto run = child_async::run_capture(lancher::build_python_cmd(scene, prologue, fps, false, json_path));
  auto output = co_await std::move(run);
  if (!output) co_return base::fail("failed to spawn python3: " + output.error().message);
  if (!output->status.success()) {
    // The exit code may be absent, which gives "None"; an exit with 1 reads "python3 exited with
    // code Some(1): " followed by the trimmed error output.
    const auto code = output->status.code();
    co_return base::fail("python3 exited with code " +
                         (code ? "Some(" + std::to_string(*code) + ")" : "None") + ": " +
                         std::string(base::text::trim(base::text::lossy_utf8(output->err))));
  }
  std::error_code ec;
  // A zero exit is not enough, as a script can end well without writing anything. With `ec` a
  // failing check does not throw and counts as no file.
  if (!std::filesystem::exists(json_path, ec)) co_return base::fail("python3 did not produce output file");
  co_return base::Status{};
}

boost::asio::awaitable<exports::ExportStep<std::vector<std::filesystem::path>>> run_sequence_scenes(
    std::vector<std::string> scenes, std::filesystem::path dir, std::optional<std::filesystem::path> prologue,
    std::uint32_t fps) {
  std::vector<std::filesystem::path> jsons;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // Named by index, so a scene listed twice gets two files, and the returned paths keep the
    // order of `scenes`.
    auto json = dir / ("scene_" + std::to_string(i) + ".json");
    auto run = run_python_to_json(scenes[i], json, prologue, fps);
    auto status = co_await std::move(run);
    if (!status)
      co_return tl::make_unexpected(
          exports::ExportFailure{500, "Failed to process '" + scenes[i] + "': " + status.error().message});
    jsons.push_back(std::move(json));
  }
  co_return jsons;
}

}  // namespace server::package
