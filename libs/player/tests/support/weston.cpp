/*
 * Starts a compositor as a child process and waits until clients can connect. The constructor
 * makes a runtime directory, spawns weston with it and polls for the socket; only then does
 * socket_ get its name, so a non-empty name means weston was listening. client_env() turns
 * directory and name into the variables a client needs.
 */
#include "weston.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace player::testing {

using base::process::Command;
using base::process::Stdio;

Weston::Weston(std::vector<std::string> backend_args, const std::string& x_display) {
  auto dir = base::fs::TempDirGuard::create("player-weston-");  // mode 0700, as Wayland wants it
  if (!dir) {
    ADD_FAILURE() << "weston's runtime directory: " << dir.error().message;
    return;
  }
  // Declared before child_ in the class and so destroyed after it: the process ends before its
  // directory goes.
  runtime_dir_.emplace(std::move(*dir));
  static std::atomic<int> count{0};
  // The process id separates test processes and the counter separates objects within one: a name
  // ending in 4711-0 is followed by 4711-1.
  const std::string name = "tarnivolk-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++);

  std::vector<std::string> argv = {"weston", "--socket=" + name, "--no-config", "--idle-time=0"};
  argv.insert(argv.end(), backend_args.begin(), backend_args.end());
  auto child = base::process::spawn(Command{.argv = std::move(argv),
                                            .env = {{"XDG_RUNTIME_DIR", runtime_dir_->path().string()},
                                                    {"DISPLAY", x_display},
                                                    {"WAYLAND_DISPLAY", ""}},
                                            .stdin_mode = Stdio::null,
                                            .stdout_mode = Stdio::null,
                                            .stderr_mode = Stdio::null});
  if (!child) {
    ADD_FAILURE() << "weston: " << child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
  // The socket appears once the compositor listens; its lock file comes first.
  const auto path = runtime_dir_->path() / name;
  // Set when weston has ended or its state cannot be read. The poll then stops at once instead of
  // using up its 60 seconds, and this flag tells that from success.
  bool ended = false;
  const bool listening = base::testing::eventually(
      std::chrono::seconds(60),
      [&] {
        if (std::filesystem::is_socket(path)) return true;
        const auto status = child_->try_wait();
        ended = !status || *status;
        return ended;
      },
      std::chrono::milliseconds(50));
  if (listening && !ended) {
    socket_ = name;
    return;
  }
  ADD_FAILURE() << "weston did not start listening";
}

std::vector<std::pair<std::string, std::string>> Weston::client_env() const {
  // WAYLAND_SOCKET stays unset: libwayland takes any value, even an empty one, for a descriptor.
  return {{"XDG_RUNTIME_DIR", runtime_dir_ ? runtime_dir_->path().string() : ""},
          {"WAYLAND_DISPLAY", socket_},
          {"DISPLAY", ""}};
}

}  // namespace player::testing
