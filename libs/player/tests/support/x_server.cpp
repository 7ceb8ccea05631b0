/*
 * Starts Xvfb as a child process and learns its display number through a pipe. -displayfd 1 makes
 * the server write the number to its standard output once it is ready; the constructor builds
 * display_ from it, and run() hands that to each client as DISPLAY.
 */
#include "x_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <chrono>

namespace player::testing {

using base::process::Command;
using base::process::Stdio;

XServer::XServer() {
  // -noreset: by default the server resets when its last client leaves, and a client connecting meanwhile
  // (the player, while a probe has just disconnected) is hung up on.
  auto child = base::process::spawn(Command{
      .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
      .stdin_mode = Stdio::null,
      .stdout_mode = Stdio::pipe,
      .stderr_mode = Stdio::null});
  if (!child) {
    ADD_FAILURE() << "Xvfb: " << child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
  const base::process::OwnedFd out = child_->take_stdout();
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The number counts only with its newline: a read may return just the "1" of "12", which would
  // name another display.
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd fd{out.get(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    // Zero means the other end of the pipe is closed, so no number will come.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb gave no display number";
    return;
  }
  // "99" and a newline become ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
}

std::optional<std::string> XServer::run(std::vector<std::string> argv) const {
  auto output = base::process::run_capture(Command{.argv = std::move(argv), .env = {{"DISPLAY", display_}}});
  if (!output || !output->status.success()) return std::nullopt;
  return output->out;
}

}  // namespace player::testing
