#pragma once

#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base::fs {

/// A path as text for messages and logs: its bytes as UTF-8, each invalid sequence as U+FFFD.
[[nodiscard]] std::string display(const std::filesystem::path& path);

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
/// While it lives, the guard holds an flock on its directory: a live process's directory is told from one
/// that a killed process left (remove_stale_temp_dirs).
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
      : path_(std::exchange(other.path_, {})),
        registration_(std::move(other.registration_)),
        lock_(std::exchange(other.lock_, -1)) {}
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
  TempDirGuard(std::filesystem::path path, interrupt::Registration registration, int lock)
      : path_(std::move(path)), registration_(std::move(registration)), lock_(lock) {}
  void unlock();

  std::filesystem::path path_;
  interrupt::Registration registration_;
  int lock_ = -1;  // the directory, opened and flocked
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
/// read-only file), a directory or anything but a regular file is refused before anything is made.
///
/// The temporary name is short and hidden, so that any name the directory takes has room beside it: a
/// dot, the marker "tv-", six random letters or digits and the target's extension (writers such as ffmpeg
/// choose the format by it): ".tv-k3J9x0.mp4" beside "k.mp4". The file is held with an exclusive flock
/// until the rename, which tells a live temporary from one a killed process left (remove_stale_temp_files).
/// The name is registered with base::interrupt until the rename, and created and renamed holding the
/// registry. Move-only; one thread at a time.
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
  [[nodiscard]] Status abandon(int error);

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

/// Whether `file_name` has the form of a PendingFile's temporary name (of any process), or of a name that
/// a writer given one made beside it (libzip's "<name>.XXXXXX"). A watcher of the files uses it to keep
/// quiet about temporary files.
[[nodiscard]] bool is_temp_name(std::string_view file_name);

/// Removes the temporary files that killed processes left in `root` and the directories below it (links
/// are not followed): regular files with a temporary name (is_temp_name) that no process holds. A file
/// that a live PendingFile holds stays, and so does a writer's file beside it. Returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& root);

/// Removes the directories directly under temp_root() that killed processes of this program left: named
/// one of `prefixes` followed by digits (and a "-N" suffix of a taken name), owned by this user, and held by
/// no live TempDirGuard. Returns how many went.
std::size_t remove_stale_temp_dirs(std::span<const std::string_view> prefixes);

/// Why read_file failed, for a caller that answers each cause in its own way.
enum class ReadFault {
  missing,      // no such file (ENOENT, ENOTDIR)
  not_regular,  // a FIFO, a socket or a device: never opened
  too_large,    // more than the limit
  not_utf8,     // text was wanted
  other,        // anything else, a directory included
};

struct ReadFailure {
  ReadFault fault = ReadFault::other;
  unsigned file_type = 0;  // for not_regular: the st_mode type bits (S_IFIFO, S_IFSOCK, ...)
  Error error;             // "No such file or directory (os error 2)", "not a regular file", ...
};

/// The default limit of a read: far beyond any file the program reads whole.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 30;

struct ReadOptions {
  std::size_t max_bytes = kMaxReadBytes;  // more is refused: "file too large"
  bool utf8 = false;                      // the bytes must be UTF-8 text
  bool follow_links = true;               // false: a symbolic link in the last place is refused (ELOOP)
};

struct OpenOptions {
  std::size_t max_bytes = kMaxReadBytes;  // a larger file is refused: "file too large"
  bool follow_links = true;               // false: a symbolic link in the last place is refused (ELOOP)
};

/// A file open for reading and the size it had when it was opened.
struct OpenFile {
  process::OwnedFd fd;
  std::uint64_t size = 0;
};

/// Opens a file that users or other processes control, for reading, with the checks of read_file: the type
/// is looked at before the open and again on the open file, anything but a regular file is refused (a
/// FIFO is never opened: that would wait for a writer), the open is non-blocking and a file larger than
/// `max_bytes` is refused. Errors as read_file's.
[[nodiscard]] tl::expected<OpenFile, ReadFailure> open_file(const std::filesystem::path& path,
                                                            const OpenOptions& options = {});

/// The one reader of files that users or other processes control. The file's type is looked at before it
/// is opened and again once it is open, and anything but a regular file is refused before any read: opening
/// a FIFO would wait for a writer and a device never ends. Opened non-blocking; read whole under
/// `max_bytes`, including a file that grows while it is read; a path with a NUL byte is refused ("path
/// contains a NUL byte") rather than cut short. Errors read like "No such file or directory (os error 2)",
/// "not a regular file", "file too large" and "stream did not contain valid UTF-8".
[[nodiscard]] tl::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                               const ReadOptions& options = {});

/// read_file for bytes.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = kMaxReadBytes);

/// read_file for text: the bytes must be UTF-8.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path,
                                                 std::size_t max_bytes = kMaxReadBytes);

/// Writes all of `data` to `fd`, resuming after interrupted and partial writes. Fails with the system's
/// text.
[[nodiscard]] Status write_all(int fd, std::string_view data);

/// `<temp_root()>/<prefix><millis>`, millis being the wall-clock time in milliseconds since the epoch (0
/// before it): the name create_stamped_temp_dir asks for.
[[nodiscard]] std::filesystem::path stamped_temp_path(std::string_view prefix);

/// A new directory `wanted`, its parent made first when missing (TMPDIR may name a folder yet to be made),
/// owned by the returned guard. It is made as create_new_dir makes it: mode 0700, never an existing
/// directory.
[[nodiscard]] Result<TempDirGuard> create_temp_dir_at(const std::filesystem::path& wanted);

/// create_temp_dir_at(stamped_temp_path(prefix)).
[[nodiscard]] Result<TempDirGuard> create_stamped_temp_dir(std::string_view prefix);

}  // namespace base::fs
