#pragma once

// A private Xvfb server for the player's window tests.

#include "base/process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace player::testing {

/// Starts Xvfb on a display number the server picks itself, so parallel tests never collide; the server
/// is killed and reaped with this object. A failure to start is a test failure and leaves display() empty.
class XServer {
 public:
  XServer();

  [[nodiscard]] const std::string& display() const { return display_; }

  /// Runs an X client on this display to its end; its standard output, or nothing when it failed.
  [[nodiscard]] std::optional<std::string> run(std::vector<std::string> argv) const;

 private:
  std::optional<base::process::Child> child_;
  std::string display_;
};

}  // namespace player::testing
