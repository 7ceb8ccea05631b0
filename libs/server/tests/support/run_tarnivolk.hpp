#pragma once

#include <filesystem>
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

}  // namespace server::testing
