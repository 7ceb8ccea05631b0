#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

namespace base::fs {

/// The directory for temporary files: TMPDIR when set and non-empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_root();

/// Creates a new directory `<parent>/<prefix><suffix>` with mode 0700, exclusively: an existing entry of
/// that name is never reused; a numeric suffix is tried on collision.
[[nodiscard]] Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                              std::string_view prefix);

/// Creates the directory `wanted` with mode 0700, exclusively. When that name is taken by an entry of any
/// kind (a symbolic link included), creates `<wanted>-<suffix>` as create_unique_dir does instead; an
/// existing entry is never reused.
[[nodiscard]] Result<std::filesystem::path> create_new_dir(const std::filesystem::path& wanted);

/// Owns a directory and removes it, with everything inside, when it ends (on success and on failure).
class TempDirGuard {
 public:
  /// A new unique directory under temp_root(), named `<prefix>` plus a unique suffix.
  [[nodiscard]] static Result<TempDirGuard> create(std::string_view prefix);
  /// Takes ownership of an existing directory.
  explicit TempDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempDirGuard(TempDirGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDirGuard& operator=(TempDirGuard&& other) noexcept;
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Gives up ownership: the directory stays.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

/// Writes `data` to `path` through a temporary file beside it and a rename, so a failed write never
/// leaves a half-written file or destroys an existing one.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

/// Reads a regular file whole. Refuses anything that is not a regular file (a FIFO or device would hang
/// or never end) and files larger than `max_bytes`. Errors read like "No such file or directory (os error 2)".
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = std::size_t{1} << 30);

/// A new directory `<prefix><millis>` under temp_root() (made first when missing), millis being the wall-clock
/// time in milliseconds since the epoch (0 before it), owned by the returned guard. It is made as
/// create_new_dir makes it: mode 0700, never an existing directory.
[[nodiscard]] Result<TempDirGuard> create_stamped_temp_dir(std::string_view prefix);

}  // namespace base::fs
