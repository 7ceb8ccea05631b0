#include "base/fs.hpp"

#include "base/text.hpp"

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

Status write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  auto temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  interrupt::Registration registration;
  int fd = -1;
  {
    interrupt::Hold hold;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(text::os_error_text(errno));
    registration = hold.track_file(temp);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(text::os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(text::os_error_text(err));
  }
  // Under the registry, so no finished file lands in a directory that an interrupt is removing.
  interrupt::Hold hold;
  const int renamed = ::rename(temp.c_str(), path.c_str());
  const int err = errno;
  if (renamed != 0) ::unlink(temp.c_str());
  registration.reset(hold);
  if (renamed != 0) return fail(text::os_error_text(err));
  return {};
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
