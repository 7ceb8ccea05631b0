#pragma once

// The scene launcher: runs one scene file through the Python package `tarnivolk`, streams the lines it
// prints to the browser, and makes a successful run's animation the service's current animation.

#include "base/process.hpp"
#include "server/channel.hpp"
#include "server/lancher/messages.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::lancher {

/// Numbers the scene runs of the process, the launcher's and the export jobs' alike: each run takes
/// RUN_ID.fetch_add(1) as its id.
inline std::atomic<std::uint64_t> RUN_ID{0};

/// Where run `run_id` writes its animation: "tarnivolk_{run_id}_tree.json" in `run_dir`, the run's own
/// private directory under the temporary directory (TMPDIR when set and not empty, else /tmp), which goes
/// with the run.
[[nodiscard]] std::filesystem::path tree_file_path(const std::filesystem::path& run_dir, std::uint64_t run_id);

/// The command `python3 -m tarnivolk [--prologue P] [--debug] SCENE OUT FPS`, with python3 looked up on
/// PATH and the scene path passed unchanged. It sets no working directory, environment or standard
/// streams: the child inherits the service's (the project directory) unless the caller says otherwise.
[[nodiscard]] base::process::Command build_python_cmd(std::string_view scene,
                                                      const std::optional<std::filesystem::path>& prologue,
                                                      std::uint32_t fps, bool debug,
                                                      const std::filesystem::path& out);

/// The connection's launcher queue and kill channel, as the WebSocket session hands them to a run.
using LauncherSender = channel::BoundedSender<BuildProcessMsg>;
using KillReceiver = channel::BroadcastReceiver<std::monostate>;

/// One scene run. Sends each line the process prints as "output" (standard output) or "error"
/// (standard error); after an exit with status 0 reads the tree file, replaces the animation in `slot`
/// and sends "tree" (or "error" when the animation does not parse); always ends with "done". Anything
/// on `kill_rx` (a signal, missed signals, or the channel closing with the session) kills the process
/// and its process group, also while the output is still being drained after its exit. Failed sends
/// (the session has gone) are ignored. Runs on the current runtime; spawn it detached.
boost::asio::awaitable<void> run_python(std::string scene, std::optional<std::filesystem::path> prologue,
                                        std::uint32_t fps, bool debug, LauncherSender sender,
                                        KillReceiver kill_rx, std::shared_ptr<service::AnimationSlot> slot);

}  // namespace server::lancher
