#pragma once

// The project's file watcher: announces files created or changed in the project directory on the
// state's file_tx, except the service's own saves during their first 2 seconds and temporary files
// (base::fs::is_temp_name).

#include "base/result.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace server::service {

/// What a file-system notification means. Only create and modify lead to announcements.
enum class WatchKind { create, modify, remove, access, other };

struct WatchEvent {
  WatchKind kind = WatchKind::other;
  std::vector<std::filesystem::path> paths;  // absolute, under the watched directory
};

/// How long a file the service saved itself stays silent.
inline constexpr std::chrono::seconds kOwnWriteQuiet{2};

/// The texts to announce for `event`: for each path that is not a directory now, not a temporary file
/// and not saved by the service within kOwnWriteQuiet of `now`, its canonical form (the
/// reported one when it is gone) relative to `root`, or absolute when it lies outside. Prunes the
/// entries of `recent_writes` aged kOwnWriteQuiet or more.
[[nodiscard]] std::vector<std::string> announcements(const WatchEvent& event,
                                                     const std::filesystem::path& root,
                                                     Locked<RecentWrites>& recent_writes,
                                                     std::chrono::steady_clock::time_point now);

/// Called with each directory just before the watcher lists it, on the thread that walks it.
using WalkHook = std::function<void(const std::filesystem::path& dir)>;

/// Starts watching the current directory and every directory below it, hidden ones included: done when
/// every directory there has its watch. Notifications are read on the current runtime's workers; the walks
/// of directories (the first one and those of new directories) and the paths' resolution run on its
/// blocking pool, so a slow disk holds up no connection. Fails with "failed to create file watcher: ..." or
/// "failed to watch project directory: ...".
[[nodiscard]] boost::asio::awaitable<base::Status> start_file_watcher(const AppState& state,
                                                                      WalkHook on_walk = {});

}  // namespace server::service
