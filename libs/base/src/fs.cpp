#include "base/fs.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace base::fs {

std::string display(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  const auto seed = static_cast<unsigned long>(::getpid()) * 1000003ul +
                    static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long suffix = (seed + counter.fetch_add(1) * 7919ul) % 100000000ul;
    auto path = parent / (std::string(prefix) + std::to_string(suffix));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(text::os_error_text(errno));
  }
  return fail("could not create a unique directory in " + display(parent));
}

Result<std::filesystem::path> create_new_dir(const std::filesystem::path& wanted) {
  if (::mkdir(wanted.c_str(), 0700) == 0) return wanted;
  if (errno != EEXIST) return fail(text::os_error_text(errno));
  return create_unique_dir(wanted.parent_path(), wanted.filename().native() + "-");
}

namespace {

constexpr int kDirGone = -1;    // the name no longer names the directory: removed as a leftover
constexpr int kDirUnheld = -2;  // it could not be held; it is kept all the same
int hold_directory(const std::filesystem::path& dir, bool wait = true);

// Makes a directory with `make` and holds it. Between the two, a start-up of the service may take the new
// directory for a leftover and remove it; another one is made then.
template <class Make, class Guard>
Result<TempDirGuard> create_held(Make make, Guard guard) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path;
    interrupt::Registration registration;
    {
      interrupt::Hold hold;  // created and registered in one step: an interrupt sees the directory or nothing
      auto made = make();
      if (!made) return fail(std::move(made).error());
      path = std::move(*made);
      registration = hold.track_directory(path);
    }
    const int lock = hold_directory(path);
    if (lock != kDirGone) return guard(std::move(path), std::move(registration), lock < 0 ? -1 : lock);
  }
  return fail("could not hold a new directory in " + display(temp_root()));
}

}  // namespace

Result<TempDirGuard> TempDirGuard::create(std::string_view prefix) {
  return create_held([&] { return create_unique_dir(temp_root(), prefix); },
                     [](std::filesystem::path path, interrupt::Registration registration, int lock) {
                       return TempDirGuard(std::move(path), std::move(registration), lock);
                     });
}

Result<TempDirGuard> TempDirGuard::create_new(const std::filesystem::path& wanted) {
  return create_held([&] { return create_new_dir(wanted); },
                     [](std::filesystem::path path, interrupt::Registration registration, int lock) {
                       return TempDirGuard(std::move(path), std::move(registration), lock);
                     });
}

TempDirGuard::TempDirGuard(std::filesystem::path path)
    : path_(std::move(path)), registration_(interrupt::Hold().track_directory(path_)) {
  // Never waits: the directory may be another guard's already.
  const int lock = path_.empty() ? kDirUnheld : hold_directory(path_, false);
  lock_ = lock < 0 ? -1 : lock;
}

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::exchange(other.path_, {});
    registration_ = std::move(other.registration_);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

void TempDirGuard::unlock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void TempDirGuard::reset() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  unlock();               // held until it is gone
  registration_.reset();  // only once removed: an interrupt meanwhile removes it as well
}

std::filesystem::path TempDirGuard::release() {
  unlock();
  registration_.reset();
  return std::exchange(path_, {});
}

std::filesystem::path TempDirGuard::release(interrupt::Hold& hold) {
  unlock();
  registration_.reset(hold);
  return std::exchange(path_, {});
}

namespace {

constexpr std::string_view kTempMarker = ".tv-";
constexpr std::size_t kTempRandomChars = 6;
// Longer extensions are left out of the temporary name; no writer chooses a format by one of them.
constexpr std::size_t kMaxKeptExtension = 32;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::string_view kNulInPath = "path contains a NUL byte";

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

using process::OwnedFd;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still names the open file `fd`.
bool names_file(const std::filesystem::path& name, int fd) {
  struct stat named {
  }, opened{};
  return ::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

// Takes the exclusive lock of a temporary file and checks that it still has its name: between the
// creation and the lock, a service starting up may have taken it for a leftover and removed it.
bool lock_temp(int fd, const std::filesystem::path& name) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return names_file(name, fd);
}

// Opens `dir` and takes its exclusive lock, as lock_temp does for a file: the descriptor, kDirGone when the
// name no longer names what was locked, kDirUnheld when it cannot be opened or, without `wait`, is held.
int hold_directory(const std::filesystem::path& dir, bool wait) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? kDirGone : kDirUnheld;
  while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return kDirUnheld;
  if (!names_file(dir, fd.get())) return kDirGone;
  return fd.release();
}

std::string temp_name_for(const std::filesystem::path& target) {
  unsigned char random[kTempRandomChars] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet (early boot): any spread will do, the exclusive creation settles collisions.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t mix =
        static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        counter.fetch_add(0x2545F4914F6CDD1Dull);
    for (unsigned char& byte : random) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      byte ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string name(kTempMarker);
  for (const unsigned char byte : random) name += kTempAlphabet[byte % kTempAlphabet.size()];
  const std::string extension = target.filename().extension().native();
  if (extension.size() <= kMaxKeptExtension) name += extension;
  return name;
}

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
  if (has_nul(target)) return fail(std::string(kNulInPath));
  TV_TRY_ASSIGN(resolved, resolve_links(target));
  struct stat existing {};
  const bool exists = ::stat(resolved.c_str(), &existing) == 0;
  // A device or a pipe would be replaced by a plain file (a renamed /dev/null, say), never written to.
  if (exists && S_ISDIR(existing.st_mode)) return fail(text::os_error_text(EISDIR));
  if (exists && !S_ISREG(existing.st_mode)) return fail("not a regular file");
  // A file its owner made read-only stays so: the rename alone would need only the directory's consent.
  if (exists && ::faccessat(AT_FDCWD, resolved.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(text::os_error_text(errno));

  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto temp = resolved.parent_path() / temp_name_for(resolved);
    interrupt::Registration registration;
    int fd = -1;
    {
      interrupt::Hold hold;
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return fail(text::os_error_text(errno));
      registration = hold.track_file(temp);
    }
    if (!lock_temp(fd, temp)) {
      ::close(fd);  // the name is no longer this file's: it is not removed
      registration.reset();
      continue;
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
  return fail("could not create a temporary file beside " + display(target));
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

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  // Removed while still locked, so no one takes it for a leftover in between.
  if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  registration_.reset();  // only once removed: an interrupt meanwhile removes it as well
}

Status PendingFile::abandon(int error) {
  discard();
  return fail(text::os_error_text(error));
}

Status PendingFile::write(std::string_view data) {
  if (fd_ < 0) return fail(text::os_error_text(EBADF));
  auto written = write_all(fd_, data);
  if (!written) discard();
  return written;
}

Status PendingFile::commit() {
  if (temp_.empty() || fd_ < 0) return fail(text::os_error_text(EBADF));
  // The lock lives with the open file, not with one descriptor: a second one keeps it to the rename,
  // while closing the writer's own still reports a write that failed late (as on NFS).
  OwnedFd held(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!held) return abandon(errno);
  if (::close(std::exchange(fd_, -1)) != 0) return abandon(errno);
  // By name: a writer given the name may have put a file of its own there. Not through a link: whatever
  // is renamed over the target must be a file made for it.
  OwnedFd file(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return abandon(errno);
  struct stat st {
  }, mine{};
  int err = ::fstat(file.get(), &st) != 0 || ::fstat(held.get(), &mine) != 0 ? errno
            : S_ISREG(st.st_mode)                                            ? 0
                                                                             : EINVAL;
  // The writer's own file is held from here on in place of the one it replaced.
  if (err == 0 && !same_file(st, mine)) {
    if (!lock_temp(file.get(), temp_)) err = ENOENT;
    held.reset();
  }
  if (err == 0 && ::fchmod(file.get(), mode_) != 0) err = errno;
  if (err == 0 && flush_ == Flush::yes && ::fsync(file.get()) != 0) err = errno;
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
  file.reset();
  held.reset();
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

bool is_temp_name(std::string_view file_name) {
  if (!file_name.starts_with(kTempMarker)) return false;
  file_name.remove_prefix(kTempMarker.size());
  if (file_name.size() < kTempRandomChars) return false;
  for (std::size_t i = 0; i < kTempRandomChars; ++i)
    if (kTempAlphabet.find(file_name[i]) == std::string_view::npos) return false;
  file_name.remove_prefix(kTempRandomChars);
  return file_name.empty() || file_name.front() == '.';  // the extension, or a writer's own suffix
}

std::size_t remove_stale_temp_files(const std::filesystem::path& root) {
  namespace sfs = std::filesystem;
  std::map<sfs::path, std::vector<std::string>> found;  // names by directory
  std::error_code ec;
  for (sfs::recursive_directory_iterator it(root, sfs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    std::error_code type_ec;
    if (is_temp_name(name) && it->symlink_status(type_ec).type() == sfs::file_type::regular)
      found[it->path().parent_path()].push_back(std::move(name));
  }

  std::size_t removed = 0;
  for (const auto& [dir, names] : found) {
    struct Candidate {
      std::string name;
      OwnedFd fd;
      bool held = true;
    };
    std::vector<Candidate> candidates;
    for (const std::string& name : names) {
      OwnedFd fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      if (!fd && errno == ENOENT) continue;
      struct stat st {};
      if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
      // A file that cannot be opened here counts as held: whatever lies beside it stays too.
      const bool held = !fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
      candidates.push_back({name, std::move(fd), held});
    }
    for (const Candidate& candidate : candidates) {
      if (candidate.held) continue;
      const bool beside_held = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& other) {
        return other.held && candidate.name.starts_with(other.name + ".");
      });
      // Only the very file locked here: its name is removed while the lock keeps new holders waiting.
      const sfs::path path = dir / candidate.name;
      if (!beside_held && names_file(path, candidate.fd.get()) && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

std::size_t remove_stale_temp_dirs(std::span<const std::string_view> prefixes) {
  namespace sfs = std::filesystem;
  // "<prefix>1734567890123" or "<prefix>1734567890123-42", as create_new_dir and create_unique_dir name them.
  const auto ours = [&](std::string_view name) {
    for (const std::string_view prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      const std::size_t dash = rest.find('-');
      if (digits(rest.substr(0, dash)) && (dash == rest.npos || digits(rest.substr(dash + 1)))) return true;
    }
    return false;
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (sfs::directory_iterator it(temp_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const sfs::path path = it->path();
    if (!ours(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held by a live guard, or replaced since it was looked at: it stays.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !names_file(path, fd.get())) continue;
    std::error_code removal;
    sfs::remove_all(path, removal);  // under the lock: a guard that was about to hold it makes another
    if (!removal) ++removed;
  }
  return removed;
}

namespace {

tl::unexpected<ReadFailure> read_failure(ReadFault fault, std::string message, unsigned file_type = 0) {
  const ErrorKind kind = fault == ReadFault::missing ? ErrorKind::not_found : ErrorKind::other;
  return tl::make_unexpected(ReadFailure{fault, file_type, Error{std::move(message), kind}});
}

tl::unexpected<ReadFailure> os_read_failure(int err) {
  return read_failure(err == ENOENT || err == ENOTDIR ? ReadFault::missing : ReadFault::other,
                      text::os_error_text(err));
}

}  // namespace

tl::expected<OpenFile, ReadFailure> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  // Why a file of this type is not read, or nothing when it is a regular file within the limit.
  auto refusal = [&](const struct stat& st) -> std::optional<tl::unexpected<ReadFailure>> {
    if (S_ISLNK(st.st_mode)) return os_read_failure(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_read_failure(EISDIR);
    if (!S_ISREG(st.st_mode))
      return read_failure(ReadFault::not_regular, "not a regular file", st.st_mode & S_IFMT);
    if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes)
      return read_failure(ReadFault::too_large, "file too large");
    return std::nullopt;
  };

  if (has_nul(path)) return read_failure(ReadFault::other, std::string(kNulInPath));
  // Looked at before the open: opening a FIFO waits for a writer, and opening a device may act on it.
  struct stat st {};
  if ((options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return os_read_failure(errno);
  if (auto refused = refusal(st)) return *refused;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  OwnedFd fd(::open(path.c_str(), flags));
  if (!fd) return os_read_failure(errno);
  // Once more on what was opened: the name may have been given to another file in between.
  if (::fstat(fd.get(), &st) != 0) return os_read_failure(errno);
  if (auto refused = refusal(st)) return *refused;
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

tl::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                 const ReadOptions& options) {
  auto file = open_file(path, {.max_bytes = options.max_bytes, .follow_links = options.follow_links});
  if (!file) return tl::make_unexpected(std::move(file).error());

  // One byte beyond the limit tells a file that grew past it from one that ends there.
  const std::size_t cap =
      options.max_bytes < std::numeric_limits<std::size_t>::max() ? options.max_bytes + 1 : options.max_bytes;
  std::string data(std::min(cap, static_cast<std::size_t>(file->size) + 1), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (done >= cap) break;
      data.resize(std::min(cap, data.size() + 65536));  // the file grew
    }
    const ssize_t n = ::read(file->fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_read_failure(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > options.max_bytes) return read_failure(ReadFault::too_large, "file too large");
  data.resize(done);
  if (!options.utf8) return data;
  auto text = text::require_utf8(std::move(data));
  if (!text) return read_failure(ReadFault::not_utf8, std::move(text).error().message);
  return std::move(*text);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = read_file(path, {.max_bytes = max_bytes});
  if (!bytes) return fail(std::move(bytes).error().error);
  return std::move(*bytes);
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file(path, {.max_bytes = max_bytes, .utf8 = true});
  if (!text) return fail(std::move(text).error().error);
  return std::move(*text);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried forever.
    if (n <= 0) return fail(text::os_error_text(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path stamped_temp_path(std::string_view prefix) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return temp_root() / (std::string(prefix) + std::to_string(millis < 0 ? 0 : millis));
}

Result<TempDirGuard> create_temp_dir_at(const std::filesystem::path& wanted) {
  std::error_code ec;
  std::filesystem::create_directories(wanted.parent_path(), ec);  // a failure shows in the mkdir below
  // Made and registered in one step, so an interrupt in between cannot leave the directory behind.
  return TempDirGuard::create_new(wanted);
}

Result<TempDirGuard> create_stamped_temp_dir(std::string_view prefix) {
  return create_temp_dir_at(stamped_temp_path(prefix));
}

}  // namespace base::fs
