#include "base/process.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

// glibc 2.36 declares these without C linkage in C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace base::process {

namespace {

Error os_error(int err) {
  return Error{text::os_error_text(err)};
}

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

namespace {

// What the child does between its start and exec, all prepared by the parent: the child shares the
// parent's memory until it execs, so it only makes system calls.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> streams{-1, -1, -1};  // the descriptor put on 0, 1 and 2; -1 keeps the parent's
  const int* passed = nullptr;             // put on 3, 4, ...; each above the last of those numbers
  int passed_count = 0;
  const char* working_dir = nullptr;
  pid_t parent = 0;
  volatile int error = 0;  // the errno of the step that failed, written by the child
};

// Not instrumented, like everything the child runs: the sanitizers' state is the parent's, and their
// checks on this borrowed stack would only add noise to the child's standard error.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void child_fail(ChildPlan& plan,
                                                                                            int err) {
  plan.error = err;
  ::_exit(127);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // The handlers are the parent's code: caught before exec, a signal would run it on the parent's memory.
  // Ignored signals stay ignored, but for SIGPIPE, which a server ignores and its children expect.
  struct sigaction action {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_fail(plan, errno);  // a group of its own, so a kill reaches grandchildren
  for (int target = 0; target < 3; ++target) {
    const int from = plan.streams[static_cast<std::size_t>(target)];
    if (from >= 0 && ::dup2(from, target) < 0) child_fail(plan, errno);
  }
  for (int i = 0; i < plan.passed_count; ++i)
    if (::dup2(plan.passed[i], 3 + i) < 0) child_fail(plan, errno);
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) child_fail(plan, errno);
  // Our descriptors are close-on-exec already; this also catches those opened without it by anyone.
  ::close_range(3 + static_cast<unsigned>(plan.passed_count), ~0U, 0);
  // Killed when the thread that started it ends: the spawner, which ends only with the process. A parent
  // that died before this point sends no signal any more, and the child would outlive it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, errno);
  if (::getppid() != plan.parent) child_fail(plan, ESRCH);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(plan.file, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// The one thread that starts children. A child's death signal follows the thread that started it, not
// the process: started from a pool thread that a pool later lets go, it would be killed then. This thread
// lives as long as the process, and the stack each child borrows until it execs is its own.
class Spawner {
 public:
  // Made once and never destroyed: its thread must outlive every child.
  static Result<Spawner*> get() {
    try {
      static Spawner* const spawner = new Spawner();
      return spawner;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  // Runs `job` with the child stack's top on the spawner thread and waits for it. `job` must not throw.
  void call(const std::function<void(void*)>& job) {
    const std::scoped_lock one_at_a_time(callers_);
    std::unique_lock lock(mutex_);
    job_ = &job;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return done_; });
    job_ = nullptr;
  }

 private:
  static constexpr std::size_t kStackBytes = std::size_t{1} << 20;  // execvpe builds the path on it

  Spawner() {
    stack_ =
        ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "child stack");
    std::thread(&Spawner::loop, this).detach();
  }

  void loop() {
    // Signals for the process go to other threads; the children set their own mask.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    void* const top = static_cast<char*>(stack_) + kStackBytes;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return job_ != nullptr && !done_; });
      const auto* job = job_;
      lock.unlock();
      (*job)(top);
      lock.lock();
      done_ = true;
      wake_.notify_all();
    }
  }

  void* stack_ = nullptr;
  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void(void*)>* job_ = nullptr;
  bool done_ = false;
};

// Opens /dev/null for a standard stream of a child.
Result<OwnedFd> open_null(int target) {
  OwnedFd fd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return above_standard(std::move(fd));
}

// On the spawner thread: starts the child like vfork (the parent waits until it has exec'd or failed),
// and registers it in the same hold, so a child started once an interrupt's clean-up has looked cannot
// outlive the program.
struct Started {
  int pid;
  OwnedFd pidfd;
  interrupt::Registration group;
};

// ThreadSanitizer takes every clone for a fork and stops the program at one that shares its memory; its
// builds call the C library's own clone, which the child needs no more than the other builds do.
#if defined(__SANITIZE_THREAD__)
#define TARNIVOLK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNIVOLK_THREAD_SANITIZER 1
#endif
#endif

pid_t clone_like_vfork(ChildPlan& plan, void* stack_top) {
  constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#ifdef TARNIVOLK_THREAD_SANITIZER
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto libc_clone = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
  if (libc_clone == nullptr) return ::clone(child_main, stack_top, flags, &plan);
  return libc_clone(child_main, stack_top, flags, &plan);
#else
  return ::clone(child_main, stack_top, flags, &plan);
#endif
}

Result<Started> start(ChildPlan& plan, void* stack_top) {
  interrupt::Hold hold;
  const pid_t pid = clone_like_vfork(plan, stack_top);
  if (pid < 0) return fail(os_error(errno));
  if (const int err = plan.error; err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(err));
  }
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
  return Started{pid, std::move(pidfd), std::move(group)};
}

}  // namespace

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

  ChildPlan plan;
  // Parent ends of the pipes, and the child's descriptors, closed here once the child has them.
  std::array<OwnedFd, 3> parent_ends;
  std::array<OwnedFd, 3> child_ends;
  const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    const auto index = static_cast<std::size_t>(target);
    switch (modes[index]) {
      case Stdio::inherit:
        break;
      case Stdio::null: {
        auto null = open_null(target);
        if (!null) return fail(std::move(null).error());
        child_ends[index] = std::move(*null);
        break;
      }
      case Stdio::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return fail(std::move(pipe).error());
        child_ends[index] = target == 0 ? std::move(pipe->read) : std::move(pipe->write);
        parent_ends[index] = target == 0 ? std::move(pipe->write) : std::move(pipe->read);
        break;
      }
    }
    plan.streams[index] = child_ends[index].get();
  }
  if (command.working_dir) plan.working_dir = command.working_dir->c_str();
  // Copies numbered past every target, so that putting one in place never overwrites another's source.
  std::vector<OwnedFd> passed_copies;
  std::vector<int> passed;
  const int first_free = 3 + static_cast<int>(command.descriptors.size());
  for (const int fd : command.descriptors) {
    OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) return fail(os_error(errno));
    passed.push_back(copy.get());
    passed_copies.push_back(std::move(copy));
  }
  plan.passed = passed.data();
  plan.passed_count = static_cast<int>(passed.size());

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
  plan.file = argv[0];
  plan.argv = argv.data();
  plan.envp = child_env;
  plan.parent = ::getpid();

  auto spawner = Spawner::get();
  if (!spawner) return fail(std::move(spawner).error());
  std::optional<Result<Started>> started;
  std::exception_ptr thrown;
  (*spawner)->call([&](void* stack_top) {
    try {
      started.emplace(start(plan, stack_top));
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  if (!*started) return fail(std::move(*started).error());
  Child child((*started)->pid, std::move((*started)->pidfd));
  child.group_ = std::move((*started)->group);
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

unsigned available_processors() {
  // A machine may have more processors than cpu_set_t holds: the mask grows until the system takes it.
  for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    const bool known = ::sched_getaffinity(0, size, set) == 0;
    const int err = errno;
    const int processors = known ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (known) return static_cast<unsigned>(std::max(processors, 1));
    if (err != EINVAL) break;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace base::process
