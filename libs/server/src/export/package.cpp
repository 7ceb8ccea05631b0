#include "server/export/package.hpp"

#include "base/text.hpp"
#include "player/create.hpp"
#include "server/export/prepare.hpp"
#include "server/runtime.hpp"

#include <utility>

namespace server::package {

exports::ExportStep<std::string> write_package(const std::vector<std::filesystem::path>& scene_jsons,
                                               std::uint32_t fps, const std::filesystem::path& output) {
  try {
    if (auto written = player::create::create_package(scene_jsons, fps, output); !written)
      return tl::make_unexpected(
          exports::ExportFailure{500, "Failed to create package: " + written.error().message});
    return base::text::lossy_utf8(output.native());
  } catch (...) {
    return tl::make_unexpected(
        exports::ExportFailure{500, "Package task panicked: " + base::current_exception_text()});
  }
}

namespace {

exports::ExportAnswer answer(const exports::ExportFailure& failure) {
  return {failure.status, failure.result()};
}

}  // namespace

boost::asio::awaitable<exports::ExportAnswer> export_player(service::AppState state,
                                                            ExportPlayerParams params) {
  auto prepare =
      exports::prepare_sequence_export(std::move(state), std::move(params.seq_path),
                                       std::move(params.filename), ".tvpkg", "tarnivolk-pkg-", params.fps);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return answer(prepared.error());

  auto job = runtime::run_blocking(
      [jsons = std::move(prepared->scene_jsons), fps = exports::scene_fps(params.fps),
       output = std::move(prepared->output)] { return write_package(jsons, fps, output); });
  auto written = co_await std::move(job);
  if (!written) co_return answer(written.error());
  co_return exports::ExportAnswer{200, exports::ExportResult{true, std::move(*written), std::nullopt}};
}

boost::asio::awaitable<service::Outcome> export_player_handler(service::AppState state, service::Request request,
                                                             std::string /*param*/) {
  auto params = service::json_body<ExportPlayerParams>(request);
  if (!params) co_return std::move(params).error();
  auto run = export_player(std::move(state), std::move(*params));
  const exports::ExportAnswer answer = co_await std::move(run);
  co_return service::body_response(request, static_cast<service::http::status>(answer.status), "application/json",
                                   answer.result.to_json());
}

}  // namespace server::package
