#pragma once

// Child processes for the external programs (ffmpeg, the Python scene runner): started from an argument
// vector, never through a shell, in a process group of their own, with only the three standard descriptors
// and those the command names.
// Every child is started by one thread that lives as long as the program and is given SIGKILL as its death
// signal, so none outlives the program, not even one killed by SIGKILL.
// A `Child` can be waited on blocking, or from an event loop through its pidfd and its pipe descriptors.
// Children are reaped only through their Child: nothing else in the program may call waitpid(-1) or set
// SIGCHLD to SIG_IGN. Until it is reaped, a child is registered with base::interrupt, which kills its
// process group when the program is interrupted.

#include "base/interrupt.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::process {

/// A file descriptor with a single owner; closed when it ends. Hand it to an event loop with release().
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // the parent's own descriptor
  pipe,     // a new pipe; the parent's end is taken from the Child
  null,     // /dev/null
};

/// A command that has not been started.
struct Command {
  /// argv[0] is the program: looked up on the parent's PATH unless it contains a slash.
  std::vector<std::string> argv = {};
  /// The child's current directory; the parent's when empty.
  std::optional<std::filesystem::path> working_dir = {};
  /// Variables added to, or replacing those of, the parent's environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  /// Further descriptors of the parent, given to the child as 3, 4, ... in this order (the parent's own
  /// stay open). Every other descriptor is closed in the child.
  std::vector<int> descriptors = {};
};

/// How a child ended: with an exit code, or by a signal.
class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus exited(int code) { return ExitStatus(code, false); }
  [[nodiscard]] static ExitStatus signaled(int signal) { return ExitStatus(signal, true); }

  /// The exit code; empty when a signal ended the child.
  [[nodiscard]] std::optional<int> code() const {
    return by_signal_ ? std::nullopt : std::optional<int>(value_);
  }
  /// The terminating signal; empty when the child exited.
  [[nodiscard]] std::optional<int> signal() const {
    return by_signal_ ? std::optional<int>(value_) : std::nullopt;
  }
  /// Exited with code 0.
  [[nodiscard]] bool success() const { return !by_signal_ && value_ == 0; }
  /// "exit status: 1" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int value, bool by_signal) : value_(value), by_signal_(by_signal) {}
  int value_;
  bool by_signal_;
};

/// A started child. Move-only. Until it has been reaped, the child's pid names it and its process group.
/// Ending a Child that was not reaped kills the whole process group and reaps the child, so a dropped
/// handle leaves neither orphans nor zombies.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] int pid() const { return pid_; }
  /// The process file descriptor (borrowed): it becomes readable when the child exits.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }
  /// A duplicate of the pidfd for an event loop that takes ownership of what it watches.
  [[nodiscard]] Result<OwnedFd> duplicate_pidfd() const;

  /// The parent's ends of the pipes (empty for streams that are not piped, or already taken).
  [[nodiscard]] OwnedFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] OwnedFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] OwnedFd take_stderr() { return std::move(stderr_); }

  /// Blocks until the child ends and reaps it. Later calls give the same status.
  [[nodiscard]] Result<ExitStatus> wait();
  /// Reaps the child when it has ended; empty while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  /// Sends SIGKILL to the child and its process group. Does nothing once the child has been reaped.
  [[nodiscard]] Status kill();

 private:
  friend Result<Child> spawn(const Command& command);
  Child(int pid, OwnedFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)), live_(true) {}
  void kill_and_reap() noexcept;
  // Reaps the child if it has ended (waitid with WNOHANG); empty while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> reap_if_ended();

  int pid_ = -1;
  OwnedFd pidfd_;
  std::optional<ExitStatus> status_;
  bool live_ = false;  // started and not yet reaped
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
  interrupt::Registration group_;  // while live_
};

/// Starts `command`. A program that cannot be found or executed gives the OS text as the error
/// ("No such file or directory (os error 2)").
[[nodiscard]] Result<Child> spawn(const Command& command);

/// The processors this process may run on (its affinity mask, as `taskset` or a container's cpuset leave
/// it), at least 1: the size of a pool that wants one thread per processor.
[[nodiscard]] unsigned available_processors();

/// What run_capture collected.
struct Output {
  ExitStatus status;
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
};

/// Runs `command` to its end with standard output and standard error piped (whatever the command says),
/// reading both at once so a full pipe never stalls the child. A piped standard input is closed at once.
[[nodiscard]] Result<Output> run_capture(Command command);

}  // namespace base::process
