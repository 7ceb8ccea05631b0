#include "base/process.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

// glibc 2.36 declares these without C linkage in C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace base::process {

namespace {

Error os_error(int err) {
  return Error{text::os_error_text(err)};
}

// posix_spawn_file_actions_t and posix_spawnattr_t must be destroyed on every path out of spawn().
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  SpawnObject() { Init(&value); }
  ~SpawnObject() { Destroy(&value); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Keeps a descriptor we create away from 0-2: the child's dup2 actions onto 0-2 would otherwise clobber
// another stream's pipe end when the parent runs with a standard stream closed.
Result<OwnedFd> above_standard(OwnedFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  return OwnedFd(moved);
}

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(os_error(errno));
  auto read = above_standard(OwnedFd(fds[0]));
  auto write = above_standard(OwnedFd(fds[1]));
  if (!read) return fail(std::move(read).error());
  if (!write) return fail(std::move(write).error());
  return Pipe{std::move(*read), std::move(*write)};
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The parent's environment with the command's variables added or replaced (the last one of a name wins).
Result<std::vector<std::string>> child_environment(const Command& command) {
  std::vector<std::string> overrides;
  for (const auto& variable : command.env) {
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    const std::string& name = variable.first;
    const std::string& value = variable.second;
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return fail(fmt::format("invalid environment variable name or value '{}'", text::lossy_utf8(name)));
    const auto same_name = [&](const std::string& entry) {
      return entry.compare(0, name.size() + 1, name + "=") == 0;
    };
    std::erase_if(overrides, same_name);
    overrides.push_back(name + "=" + value);
  }
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                      [&](const auto& var) { return var.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), std::make_move_iterator(overrides.begin()),
                 std::make_move_iterator(overrides.end()));
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);  // CLD_KILLED or CLD_DUMPED; only exits are waited for
}

}  // namespace

void OwnedFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::to_string() const {
  if (!by_signal_) return fmt::format("exit status: {}", value_);
  if (const char* name = ::sigabbrev_np(value_)) return fmt::format("signal: {} (SIG{})", value_, name);
  return fmt::format("signal: {}", value_);
}

namespace {

// Blocks until the child ends, leaving it unreaped (WNOWAIT); 0 or the errno. The pidfd may have been made
// non-blocking (a duplicate handed to an event loop shares its file status flags), and then waitid answers
// EAGAIN while the child runs: wait for the pidfd to become readable and ask again.
int wait_for_exit(int pidfd, siginfo_t& info) {
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    pollfd ready{pidfd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      live_(std::exchange(other.live_, false)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      group_(std::move(other.group_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    live_ = std::exchange(other.live_, false);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    group_ = std::move(other.group_);
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
}

// Waits for the end without reaping (WNOWAIT): the reap itself happens in reap_if_ended, holding the
// interrupt registry, which must never signal a group whose pid may already be reused.
void Child::kill_and_reap() noexcept {
  if (!live_) return;
  (void)kill();
  siginfo_t info{};
  (void)wait_for_exit(pidfd_.get(), info);
  if (auto reaped = reap_if_ended(); !reaped || !*reaped) {
    live_ = false;  // cannot happen for an ended child; never leave it registered
    group_.reset();
  }
}

Result<OwnedFd> Child::duplicate_pidfd() const {
  const int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(os_error(errno));
  return OwnedFd(fd);
}

Result<std::optional<ExitStatus>> Child::reap_if_ended() {
  interrupt::Hold hold;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == ECHILD) {  // reaped behind our back: nothing is left to kill or wait for
      live_ = false;
      group_.reset(hold);
    }
    return fail(os_error(err));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};  // still running
  live_ = false;
  group_.reset(hold);
  status_ = decode(info);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_ || !live_) {
    if (status_) return *status_;
    return fail("the child has already been reaped");
  }
  siginfo_t info{};
  if (const int err = wait_for_exit(pidfd_.get(), info); err != 0) {
    if (err == ECHILD) {  // reaped behind our back: nothing is left to kill or wait for
      live_ = false;
      group_.reset();
    }
    return fail(os_error(err));
  }
  auto reaped = reap_if_ended();
  if (!reaped) return fail(std::move(reaped).error());
  if (!*reaped) return fail("the child ended but could not be reaped");
  return **reaped;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_ || !live_) {
    if (status_) return status_;
    return fail("the child has already been reaped");
  }
  return reap_if_ended();
}

Status Child::kill() {
  // Until the child is reaped its pid cannot be reused, so neither signal can reach a stranger.
  if (!live_) return {};
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return fail(os_error(errno));
  // The group outlives the child's own exit as long as a grandchild is in it.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error(errno));
  return {};
}

Result<Child> spawn(const Command& command) {
  if (command.argv.empty()) return fail("cannot start a process: empty command");
  for (std::size_t i = 0; i < command.argv.size(); ++i)
    if (has_nul(command.argv[i])) return fail(fmt::format("argument {} contains a NUL byte", i));
  if (command.working_dir) {
    // Checked here so a bad directory is not reported as a missing program.
    struct stat st {};
    const int err = ::stat(command.working_dir->c_str(), &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)                          ? 0
                                                                   : ENOTDIR;
    if (err != 0)
      return fail(fmt::format("working directory {}: {}", text::lossy_utf8(command.working_dir->string()),
                              text::os_error_text(err)));
  }

  FileActions actions;
  // Parent ends of the pipes, and the child ends that are closed here once the child has them.
  std::array<OwnedFd, 3> parent_ends;
  std::array<OwnedFd, 3> child_ends;
  const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    const auto index = static_cast<std::size_t>(target);
    switch (modes[index]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        if (int err = ::posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                                         target == 0 ? O_RDONLY : O_WRONLY, 0))
          return fail(os_error(err));
        break;
      case Stdio::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return fail(std::move(pipe).error());
        child_ends[index] = target == 0 ? std::move(pipe->read) : std::move(pipe->write);
        parent_ends[index] = target == 0 ? std::move(pipe->write) : std::move(pipe->read);
        if (int err = ::posix_spawn_file_actions_adddup2(&actions.value, child_ends[index].get(), target))
          return fail(os_error(err));
        break;
      }
    }
  }
  if (command.working_dir) {
    if (int err = ::posix_spawn_file_actions_addchdir_np(&actions.value, command.working_dir->c_str()))
      return fail(os_error(err));
  }
  // Our descriptors are close-on-exec already; this also catches those opened without it by anyone.
  if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3)) return fail(os_error(err));

  SpawnAttr attr;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // a server ignores SIGPIPE; its children expect the default
  ::posix_spawnattr_setsigmask(&attr.value, &empty_mask);
  ::posix_spawnattr_setsigdefault(&attr.value, &defaults);
  ::posix_spawnattr_setpgroup(&attr.value, 0);  // a group of its own, so a kill reaches grandchildren
  ::posix_spawnattr_setflags(&attr.value,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = command.argv;
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!command.env.empty()) {
    auto entries = child_environment(command);
    if (!entries) return fail(std::move(entries).error());
    env_entries = std::move(*entries);
    envp = c_strings(env_entries);
    child_env = envp.data();
  }

  pid_t pid = -1;
  // Started and registered in one step: a child started once an interrupt's clean-up has looked would
  // outlive the program.
  interrupt::Hold hold;
  if (int err = ::posix_spawnp(&pid, argv[0], &actions.value, &attr.value, argv.data(), child_env))
    return fail(os_error(err));

  OwnedFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("pidfd_open: {}", text::os_error_text(err)));
  }

  // Registered before the Child exists: should registering throw, no Child ends (and reaps) under the hold.
  auto group = hold.track_child(pid, pidfd.get());
  Child child(pid, std::move(pidfd));
  child.group_ = std::move(group);
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Result<Output> run_capture(Command command) {
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto child = spawn(command);
  if (!child) return fail(std::move(child).error());
  child->take_stdin().reset();  // end of input, so a child reading it does not wait for us

  OwnedFd out = child->take_stdout();
  OwnedFd err = child->take_stderr();
  std::array<std::string, 2> captured;
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<char, 65536> buffer{};
  // Both pipes are drained together: reading one to its end first would stall a child filling the other.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(os_error(errno));
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      captured[i].append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return fail(std::move(status).error());
  return Output{*status, std::move(captured[0]), std::move(captured[1])};
}

}  // namespace base::process
