#pragma once

// What an interrupted command leaves behind: nothing. On SIGINT, SIGTERM or SIGHUP the process kills the
// children it started (their whole process groups), removes the temporary files and directories it made,
// writes "error: interrupted by SIGINT" (SIGTERM, SIGHUP) on standard error and ends with 128 + the signal
// number (130, 143, 129), the status a shell expects.
//
// How it works. install() blocks the three signals and starts a thread that waits for them with sigwait, so
// no code runs in a signal handler. When one arrives, that thread takes the registry and never gives it
// back: it kills every registered child's process group, waits briefly for those children to end, unlinks
// the registered files, removes the registered directories with all they hold, and calls _exit. Once the
// command's work is done, finish() makes later signals change nothing (server::main and exit_process call
// it).
//
// Registering. A temporary entry is created and registered in one step while holding the registry
// (`Hold`), and renames into or out of registered entries happen under it too. Once clean-up has begun no
// other thread gets the registry again, so no entry appears after clean-up has looked, and no worker can
// rename a finished file into a directory that is being removed: the worker waits until the process ends.
// Hold the registry only around the few system calls that create, rename or start something; never across
// a long job, and never twice on one thread (it is not recursive; a Registration's destructor takes it).
//
// Already registered, so most code needs nothing from this header:
//   - base::fs::TempDirGuard: its directory, from creation until it is removed or released;
//   - base::fs::PendingFile (and write_file_atomic, which uses it): its temporary name, until the rename;
//   - base::process children: their process group, from the start until they are reaped.
// How later jobs use it:
//   - an export job of the service creates its work directory with TempDirGuard and writes its results
//     with write_file_atomic; a result that another program writes (as ffmpeg does) goes to the name of a
//     PendingFile, which commit() renames over the target;
//   - package extraction unpacks into a TempDirGuard and, to keep the result, renames it into place and
//     releases the guard inside one Hold (`guard.release(hold)`), so an interrupt removes either the
//     temporary directory or nothing;
//   - the player keeps its extracted package in a TempDirGuard and starts children through base::process.
// A part of the program that needs shutdown work of its own adds it here: the signals are blocked in every
// thread, so a handler of its own (an Asio signal_set included) would never see them.

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace base::interrupt {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the clean-up thread. Call it first in
/// main, before any other thread starts: threads inherit the mask, and a thread without it would take the
/// signal with its default action and leave everything behind. Later calls do nothing. A process that never
/// calls it (a test) keeps the default actions; registering still works.
void install();

/// Makes a closed or vanished standard output or error harmless. SIGPIPE is ignored, so writing to a
/// reader that went away (`| head -c 1`) fails with EPIPE, and the line is dropped, instead of ending the
/// process before its clean-up; children still start with the default action (base::process). A standard
/// descriptor that is closed at start is opened on /dev/null, so that no file the command opens takes its
/// number and receives its log lines. Call first in main.
void guard_standard_streams();

/// Marks the command's work as done: a signal from now on changes nothing, and the exit status stays the
/// command's. Does not return when clean-up has already begun: the process then ends with 128 + signal.
void finish();

class Hold;

/// Keeps one entry registered while it lives. Move-only; empty when default-made or moved from.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  /// Unregisters, taking the registry: never destroy one while this thread holds it; use reset(hold).
  ~Registration() { reset(); }

  [[nodiscard]] explicit operator bool() const { return id_ != 0; }
  /// Unregisters now.
  void reset();
  /// Unregisters now, with the registry already held by the caller.
  void reset(Hold& hold);

 private:
  friend class Hold;
  explicit Registration(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

/// The registry, held by the calling thread while it lives. Waits while another thread holds it, and for
/// ever once clean-up has begun.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  /// Registers a file that clean-up unlinks. Whatever is at that path then is unlinked, never emptied:
  /// a directory there stays.
  [[nodiscard]] Registration track_file(std::filesystem::path path);
  /// Registers a directory that clean-up removes with everything in it.
  [[nodiscard]] Registration track_directory(std::filesystem::path path);
  /// Registers a started child: clean-up sends SIGKILL to it and to its process group `pid`, then waits a
  /// little for it to end through `pidfd` (borrowed: keep it open while registered). Unregister it in the
  /// same Hold that reaps the child, so clean-up never signals a reused pid.
  [[nodiscard]] Registration track_child(int pid, int pidfd);

 private:
  friend class Registration;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base::interrupt
