#pragma once

// A private directory for the whole of a fuzzer's process, removed when it ends.

#include "base/fs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace fuzz_support {

/// Makes the directory, in memory where possible: file-system calls are most of a run of the targets that
/// write files, and on a busy disk they wait. Ends the process when it cannot be made.
inline base::fs::TempDirGuard scratch_directory(const char* prefix) {
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  auto created = base::fs::TempDirGuard::create(prefix);
  if (!created) std::abort();
  return std::move(*created);
}

}  // namespace fuzz_support
