#pragma once

// The project's file watcher: announces changed files on the state's file_tx.

#include "base/result.hpp"
#include "server/service/state.hpp"

namespace server::service {

/// Starts watching the current directory. For now nothing is watched and it always succeeds; the error
/// text, when there is one, follows "failed to create file watcher" or "failed to watch project directory".
[[nodiscard]] base::Status start_file_watcher(const AppState& state);

}  // namespace server::service
