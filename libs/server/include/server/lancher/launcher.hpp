#pragma once

// The scene launcher: runs one scene file through the Python package `tarnivolk`, streams the lines it
// prints to the browser, and makes a successful run's animation the service's current animation.

#include "base/process.hpp"
#include "server/channel.hpp"
#include "server/lancher/messages.hpp"
#include "server/service/state.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::lancher {

/// Numbers the scene runs of the process, the launcher's and the export jobs' alike: each run takes
/// RUN_ID.fetch_add(1) as its id.
inline std::atomic<std::uint64_t> RUN_ID{0};

/// Where run `run_id` writes its animation: "tarnivolk_{run_id}_tree.json" in `run_dir`, the run's own
/// private directory under the temporary directory (TMPDIR when set and not empty, else /tmp), which goes
/// with the run.
[[nodiscard]] std::filesystem::path tree_file_path(const std::filesystem::path& run_dir,
                                                   std::uint64_t run_id);

/// The command `python3 -m tarnivolk [--prologue P] [--debug] SCENE OUT FPS`, with python3 looked up on
/// PATH and the scene path passed unchanged. It sets no working directory, environment or standard
/// streams: the child inherits the service's (the project directory) unless the caller says otherwise.
[[nodiscard]] base::process::Command build_python_cmd(std::string_view scene,
                                                      const std::optional<std::filesystem::path>& prologue,
                                                      std::uint32_t fps, bool debug,
                                                      const std::filesystem::path& out);

/// The connection's launcher queue, as the WebSocket session hands it to a run.
using LauncherSender = channel::BoundedSender<BuildProcessMsg>;

/// Stops one scene run. stop() kills the run's process and its process group while the run waits on it
/// (also while its output is still being drained after its exit), and the run then ends with "done" null;
/// dropping the handle does the same, for an owner that has gone (the session). A run past that point
/// finishes as it would have. Move-only; use it from one task at a time.
class RunHandle {
 public:
  RunHandle(RunHandle&&) noexcept = default;
  RunHandle& operator=(RunHandle&& other) noexcept;
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  ~RunHandle();

  void stop();
  /// The run's task has not ended yet.
  [[nodiscard]] bool running() const;

  struct Control;  // the run's strand and cancellation signal

 private:
  friend RunHandle run_python(std::string, std::optional<std::filesystem::path>, std::uint32_t, bool,
                              LauncherSender, std::shared_ptr<service::AnimationSlot>);
  explicit RunHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  std::shared_ptr<Control> control_;
};

/// One scene run, started as a task of its own on a strand of the current runtime. Sends each line the
/// process prints as "output" (standard output) or "error" (standard error); after an exit with status 0
/// reads the tree file, replaces the animation in `slot` and sends "tree" (or "error" when the animation
/// does not parse); always ends with "done". Failed sends (the session has gone) are ignored. The handle
/// stops the run through Asio cancellation of its task.
[[nodiscard]] RunHandle run_python(std::string scene, std::optional<std::filesystem::path> prologue,
                                   std::uint32_t fps, bool debug, LauncherSender sender,
                                   std::shared_ptr<service::AnimationSlot> slot);

}  // namespace server::lancher
