#include "base/fs.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace base::fs {

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent, std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  const auto seed = static_cast<unsigned long>(::getpid()) * 1000003ul +
                    static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long suffix = (seed + counter.fetch_add(1) * 7919ul) % 100000000ul;
    auto path = parent / (std::string(prefix) + std::to_string(suffix));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(text::os_error_text(errno));
  }
  return fail("could not create a unique directory in " + parent.string());
}

Result<std::filesystem::path> create_new_dir(const std::filesystem::path& wanted) {
  if (::mkdir(wanted.c_str(), 0700) == 0) return wanted;
  if (errno != EEXIST) return fail(text::os_error_text(errno));
  return create_unique_dir(wanted.parent_path(), wanted.filename().native() + "-");
}

Result<TempDirGuard> TempDirGuard::create(std::string_view prefix) {
  interrupt::Hold hold;  // created and registered in one step: an interrupt sees the directory or nothing
  auto path = create_unique_dir(temp_root(), prefix);
  if (!path) return fail(std::move(path).error());
  auto registration = hold.track_directory(*path);
  return TempDirGuard(std::move(*path), std::move(registration));
}

Result<TempDirGuard> TempDirGuard::create_new(const std::filesystem::path& wanted) {
  interrupt::Hold hold;
  auto path = create_new_dir(wanted);
  if (!path) return fail(std::move(path).error());
  auto registration = hold.track_directory(*path);
  return TempDirGuard(std::move(*path), std::move(registration));
}

TempDirGuard::TempDirGuard(std::filesystem::path path)
    : path_(std::move(path)), registration_(interrupt::Hold().track_directory(path_)) {}

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::exchange(other.path_, {});
    registration_ = std::move(other.registration_);
  }
  return *this;
}

void TempDirGuard::reset() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  registration_.reset();  // only once removed: an interrupt meanwhile removes it as well
}

std::filesystem::path TempDirGuard::release() {
  registration_.reset();
  return std::exchange(path_, {});
}

std::filesystem::path TempDirGuard::release(interrupt::Hold& hold) {
  registration_.reset(hold);
  return std::exchange(path_, {});
}

namespace {

std::string temp_marker() { return ".tmp-" + std::to_string(::getpid()) + "-"; }

// Follows the links of the last component to the file they name, or would name once created: that file is
// replaced, so the link stays a link. The directories on the way are left as they are.
Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail(text::os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(text::os_error_text(ec.value()));
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return fail(text::os_error_text(ELOOP));
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, Flush flush) {
  if (target.empty()) return fail(text::os_error_text(ENOENT));
  TV_TRY_ASSIGN(resolved, resolve_links(target));
  struct stat existing {};
  const bool exists = ::stat(resolved.c_str(), &existing) == 0;
  // A device or a pipe would be replaced by a plain file (a renamed /dev/null, say), never written to.
  if (exists && S_ISDIR(existing.st_mode)) return fail(text::os_error_text(EISDIR));
  if (exists && !S_ISREG(existing.st_mode)) return fail("not a regular file");
  // A file its owner made read-only stays so: the rename alone would need only the directory's consent.
  if (exists && ::faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(text::os_error_text(errno));

  static std::atomic<unsigned> counter{0};
  const std::string marker = temp_marker();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = resolved;
    temp += marker + std::to_string(counter.fetch_add(1));
    interrupt::Registration registration;
    int fd = -1;
    {
      interrupt::Hold hold;
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // left by an earlier process of the same pid
      if (fd < 0) return fail(text::os_error_text(errno));
      registration = hold.track_file(temp);
    }
    // The target's owner where the process may give it (as root), and its bits, before any byte is
    // written, so a private file is never readable under the temporary name; a new file keeps what the
    // umask left of 0666.
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
      (void)::fchown(fd, existing.st_uid, existing.st_gid);
    struct stat made {};
    const bool ok = exists ? ::fchmod(fd, existing.st_mode & 07777) == 0 : ::fstat(fd, &made) == 0;
    const int err = ok ? 0 : errno;
    PendingFile pending(std::move(resolved), std::move(temp), fd,
                        (exists ? existing.st_mode : made.st_mode) & 07777, flush, std::move(registration));
    if (!ok) {
      pending.discard();
      return fail(text::os_error_text(err));
    }
    return pending;
  }
  return fail("could not create a temporary file beside " + text::lossy_utf8(target.native()));
}

PendingFile::PendingFile(std::filesystem::path target, std::filesystem::path temp, int fd, unsigned mode,
                         Flush flush, interrupt::Registration registration)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      mode_(mode),
      flush_(flush),
      registration_(std::move(registration)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      flush_(other.flush_),
      registration_(std::move(other.registration_)) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
  registration_.reset();  // only once removed: an interrupt meanwhile removes it as well
}

Status PendingFile::abandon(int error) {
  discard();
  return fail(text::os_error_text(error));
}

Status PendingFile::write(std::string_view data) {
  if (fd_ < 0) return fail(text::os_error_text(EBADF));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status PendingFile::commit() {
  if (temp_.empty()) return fail(text::os_error_text(EBADF));
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return abandon(errno);
  // By name: a writer given the name may have put a file of its own there. Not through a link: whatever
  // is renamed over the target must be a file made for it.
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return abandon(errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err == 0 && ::fchmod(fd, mode_) != 0) err = errno;
  if (err == 0 && flush_ == Flush::yes && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return abandon(err);
  {
    // Under the registry, so no finished file lands in a directory that an interrupt is removing.
    interrupt::Hold hold;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      err = errno;
      ::unlink(temp_.c_str());
    }
    temp_.clear();
    registration_.reset(hold);
  }
  if (err != 0) return fail(text::os_error_text(err));
  if (flush_ == Flush::yes) {
    // The rename itself reaches the disk with the directory. The file is in place whatever this says.
    const auto parent = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, Flush flush) {
  TV_TRY_ASSIGN(pending, PendingFile::create(path, flush));
  TV_TRY_STATUS(pending.write(data));
  return pending.commit();
}

bool is_own_temp_name(std::string_view file_name) {
  const std::string marker = temp_marker();
  for (auto at = file_name.find(marker); at != std::string_view::npos; at = file_name.find(marker, at + 1)) {
    std::string_view rest = file_name.substr(at + marker.size());
    const auto digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0) continue;
    rest.remove_prefix(digits);
    if (rest.empty() || rest.front() == '.') return true;
  }
  return false;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(text::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(text::os_error_text(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(text::os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("file too large");
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() >= max_bytes) break;
      data.resize(std::min(max_bytes, data.size() + 65536));  // the file may have grown
    }
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(text::os_error_text(err));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

Result<TempDirGuard> create_stamped_temp_dir(std::string_view prefix) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto root = temp_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);  // a failure shows in the mkdir below
  // Made and registered in one step, so an interrupt in between cannot leave the directory behind.
  return TempDirGuard::create_new(root / (std::string(prefix) + std::to_string(millis < 0 ? 0 : millis)));
}

}  // namespace base::fs
