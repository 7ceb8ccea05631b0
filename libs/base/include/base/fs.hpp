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

/// Whether a replacement flushes the new file to disk (fsync) before the rename, so that a crash or a power
/// loss leaves the old file or the new one, never an empty one. Frames of a batch skip it: there are
/// thousands, and a crash only asks for them to be rendered again.
enum class Flush { yes, no };

/// A file that replaces `target` once complete: written under a temporary name beside the file, then
/// flushed, given the target's permission bits (a new file gets those the process's umask leaves; the
/// owner too where the process may give it) and renamed over it, so readers see the old file or the new
/// one and a failure leaves the old file whole and no temporary name behind. A target that is a symbolic
/// link is replaced in the file the link names; the link stays. A target the process may not write (a
/// read-only file), a directory or anything but a regular file is refused before anything is made. The
/// temporary name is registered with base::interrupt until the rename, and created and renamed holding
/// the registry. Move-only; one thread at a time.
class PendingFile {
 public:
  /// Creates the temporary file. Fails with the system's text, e.g. for a missing directory.
  [[nodiscard]] static Result<PendingFile> create(const std::filesystem::path& target,
                                                  Flush flush = Flush::yes);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  /// Removes the temporary file unless committed.
  ~PendingFile();

  /// The temporary file, for a writer that opens it by name. Such a writer may even replace it by a file
  /// of its own under that name (as libzip does when it closes an archive): commit() takes whatever file
  /// then has the name.
  [[nodiscard]] const std::filesystem::path& temp() const { return temp_; }
  /// The file to be replaced, links resolved.
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

  /// Appends to the temporary file.
  [[nodiscard]] Status write(std::string_view data);
  /// Flushes (unless made with Flush::no), sets the permission bits and renames over the target. On
  /// failure the temporary file is gone and the target untouched. Once only.
  [[nodiscard]] Status commit();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temp, int fd, unsigned mode, Flush flush,
              interrupt::Registration registration);
  // The temporary file removed and unregistered.
  void discard();
  // As discard, answering the system's text of `error`.
  Status abandon(int error);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  unsigned mode_ = 0;
  Flush flush_ = Flush::yes;
  interrupt::Registration registration_;
};

/// Replaces `path` with `data` through a PendingFile: never a half-written file, never a lost old one.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       Flush flush = Flush::yes);

/// Whether `file_name` is a temporary name of this process's PendingFiles, or one that a writer given
/// such a name made beside it (libzip's "<name>.XXXXXX"). A watcher of the files uses it to keep quiet
/// about the process's own temporary files.
[[nodiscard]] bool is_own_temp_name(std::string_view file_name);

/// Reads a regular file whole. Refuses anything that is not a regular file (a FIFO or device would hang
/// or never end) and files larger than `max_bytes`. Errors read like "No such file or directory (os error 2)".
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = std::size_t{1} << 30);

/// A new directory `<prefix><millis>` under temp_root() (made first when missing), millis being the wall-clock
/// time in milliseconds since the epoch (0 before it), owned by the returned guard. It is made as
/// create_new_dir makes it: mode 0700, never an existing directory.
[[nodiscard]] Result<TempDirGuard> create_stamped_temp_dir(std::string_view prefix);

}  // namespace base::fs
