#pragma once

#include "base/fs.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::testing {

struct RunResult {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

/// Variables set for the child, replacing those of the same name.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// Runs the built `tarnivolk` with `args` in `cwd` (the test's own directory when empty). The environment
/// is the test's, with TARNIVOLK_LOG set to `log_filter` so log lines stay out of the captured output,
/// and with `env` applied.
RunResult run_tarnivolk(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                        const std::string& log_filter = "error", const Environment& env = {});

/// A `tarnivolk` started by start_tarnivolk and not yet waited for. Ending it unwaited kills the process.
class StartedTarnivolk {
 public:
  StartedTarnivolk(int pid, base::fs::TempDirGuard capture) : pid_(pid), capture_(std::move(capture)) {}
  StartedTarnivolk(StartedTarnivolk&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), capture_(std::move(other.capture_)) {}
  StartedTarnivolk(const StartedTarnivolk&) = delete;
  StartedTarnivolk& operator=(const StartedTarnivolk&) = delete;
  ~StartedTarnivolk();

  [[nodiscard]] int pid() const { return pid_; }
  /// Waits for the end. A run still going after `limit` is killed and reported as a failure.
  RunResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  int pid_ = -1;
  base::fs::TempDirGuard capture_;
};

/// Starts what run_tarnivolk runs, without waiting; empty (with a test failure) when it cannot start.
std::optional<StartedTarnivolk> start_tarnivolk(const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd = {},
                                                const std::string& log_filter = "error",
                                                const Environment& env = {});

}  // namespace server::testing
