#pragma once

// A private weston compositor for the player's Wayland tests.

#include "base/fs.hpp"
#include "base/process.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace player::testing {

/// Starts weston with `backend_args` in a runtime directory of its own, listening on a socket name no other
/// test uses; `x_display` is the X server the X11 backend draws into. The compositor and its helper
/// clients are killed and reaped with this object. A failure to start is a test failure and leaves
/// socket() empty.
class Weston {
 public:
  explicit Weston(std::vector<std::string> backend_args, const std::string& x_display = "");

  [[nodiscard]] const std::string& socket() const { return socket_; }

  /// What a client needs to reach this compositor, and no X server.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> client_env() const;

 private:
  std::optional<base::fs::TempDirGuard> runtime_dir_;
  std::optional<base::process::Child> child_;
  std::string socket_;
};

}  // namespace player::testing
