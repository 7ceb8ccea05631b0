#pragma once

#include "base/interrupt.hpp"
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

/// Owns a directory and removes it, with everything inside, when it ends (on success and on failure). The
/// directory is registered with base::interrupt while owned, so an interrupt removes it too.
class TempDirGuard {
 public:
  /// A new unique directory under temp_root(), named `<prefix>` plus a unique suffix.
  [[nodiscard]] static Result<TempDirGuard> create(std::string_view prefix);
  /// A new directory named `wanted`, or `<wanted>-<suffix>` when that name is taken (see create_new_dir).
  [[nodiscard]] static Result<TempDirGuard> create_new(const std::filesystem::path& wanted);
  /// Owns nothing.
  TempDirGuard() = default;
  /// Takes ownership of an existing directory. Prefer create or create_new: an interrupt before this
  /// constructor runs leaves the directory behind.
  explicit TempDirGuard(std::filesystem::path path);
  TempDirGuard(TempDirGuard&& other) noexcept
      : path_(std::exchange(other.path_, {})), registration_(std::move(other.registration_)) {}
  TempDirGuard& operator=(TempDirGuard&& other) noexcept;
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard() { reset(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Removes the directory now; the guard then owns nothing.
  void reset();
  /// Gives up ownership: the directory stays.
  std::filesystem::path release();
  /// As release(), with the interrupt registry already held, for a caller that moves the directory into
  /// place in the same hold.
  std::filesystem::path release(interrupt::Hold& hold);

 private:
  TempDirGuard(std::filesystem::path path, interrupt::Registration registration)
      : path_(std::move(path)), registration_(std::move(registration)) {}

  std::filesystem::path path_;
  interrupt::Registration registration_;
};

/// Writes `data` to `path` through a temporary file beside it and a rename, so a failed write never
/// leaves a half-written file or destroys an existing one. The temporary name is registered with
/// base::interrupt until the rename, and created and renamed holding the registry.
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
