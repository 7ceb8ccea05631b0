#include "server/lancher/launcher.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "lancher/lines.hpp"
#include "lancher/tree_file.hpp"
#include "server/child_async.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <utility>
#include <vector>

namespace server::lancher {
namespace {

namespace net = boost::asio;
using base::log::field;
using base::process::OwnedFd;
using Pipe = net::posix::stream_descriptor;

constexpr std::string_view kTarget = "server::lancher";

// What a run shares with its pipe readers and its exit watch. All of them run on the run's strand, so
// the fields need no lock; `wake` tells the run that one changed.
struct RunState {
  std::shared_ptr<channel::Notifier> wake = std::make_shared<channel::Notifier>();
  std::vector<std::shared_ptr<Pipe>> pipes;
  int readers_running = 0;
  bool exited = false;
  bool cancelled = false;  // the run was killed: readers forward nothing more
};

std::string exit_code_text(const std::optional<std::int32_t>& code) {
  return code ? std::to_string(*code) : std::string("none");
}

// Waits until `wake` is notified or the run is asked to stop; the caller tells which.
net::awaitable<void> wake_or_stop(channel::Notifier& wake) {
  try {
    auto woken = wake.wait();
    co_await std::move(woken);
  } catch (const boost::system::system_error& error) {
    if (error.code() != net::error::operation_aborted) throw;
  }
}

// From here on the run goes to its end whatever comes: a stop asked for later changes nothing, and no
// wait of its own is cut short.
auto finish_regardless() {
  return net::this_coro::reset_cancellation_state(
      [](net::cancellation_type) { return net::cancellation_type::none; });
}

// A failed send means the session has ended; the run goes on regardless.
net::awaitable<bool> send(LauncherSender& sender, BuildProcessMsg message) {
  auto sending = sender.send(std::move(message));
  co_return co_await std::move(sending);
}

// One line as "output" or "error". False when the line is not UTF-8 (which ends its stream) or the send
// failed.
net::awaitable<bool> forward_line(LauncherSender& sender, bool is_stdout, std::string line) {
  if (!base::text::is_valid_utf8(line)) co_return false;
  BuildProcessMsg message = is_stdout ? BuildProcessMsg{BuildProcessMsg::Output{std::move(line)}}
                                      : BuildProcessMsg{BuildProcessMsg::Error{std::move(line)}};
  auto sending = send(sender, std::move(message));
  co_return co_await std::move(sending);
}

// Forwards the lines of one pipe until its end, a line that is not UTF-8, a failed send or the run's
// kill. The pipe is closed when it stops, so a child that goes on writing is not left blocked.
net::awaitable<void> forward_lines(std::shared_ptr<RunState> state, std::shared_ptr<Pipe> pipe,
                                   bool is_stdout, LauncherSender sender) {
  LineSplitter splitter;
  std::array<char, 8192> buffer{};
  for (bool open = true; open && !state->cancelled;) {
    auto [ec, n] = co_await pipe->async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
    splitter.feed(std::string_view(buffer.data(), n));
    while (open && !state->cancelled) {
      auto line = splitter.next_line();
      if (!line) break;
      auto forwarding = forward_line(sender, is_stdout, std::move(*line));
      open = co_await std::move(forwarding);
    }
    if (!ec) continue;
    if (ec == net::error::eof && open && !state->cancelled) {
      if (auto rest = splitter.finish()) {
        auto forwarding = forward_line(sender, is_stdout, std::move(*rest));
        co_await std::move(forwarding);
      }
    }
    open = false;
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  --state->readers_running;
  state->wake->notify();
}

// Marks the run's child as ended once its pidfd turns readable. The child is not reaped here: until it is,
// its pid keeps naming its process group, which a kill while draining must still reach.
net::awaitable<void> watch_exit(std::shared_ptr<RunState> state, OwnedFd pidfd) {
  Pipe watch(co_await net::this_coro::executor, pidfd.release());
  co_await watch.async_wait(Pipe::wait_read, net::as_tuple(net::use_awaitable));
  state->exited = true;
  state->wake->notify();
}

}  // namespace

// The run's strand and the signal that stops it; `stopped_by` is set on the strand just before the
// signal is emitted, and says why ("signal": the session asked; "closed": the session has ended).
struct RunHandle::Control : std::enable_shared_from_this<RunHandle::Control> {
  explicit Control(net::strand<net::io_context::executor_type> run_strand) : strand(std::move(run_strand)) {}

  void request_stop(std::string_view why) {
    net::post(strand, [self = shared_from_this(), why] {
      if (!self->stopped_by.empty() || self->finished) return;
      self->stopped_by = why;
      self->signal.emit(net::cancellation_type::terminal);
    });
  }

  net::strand<net::io_context::executor_type> strand;
  net::cancellation_signal signal;
  std::string_view stopped_by;
  std::atomic<bool> finished{false};
};

namespace {

net::awaitable<void> run_on_strand(std::string scene, std::optional<std::filesystem::path> prologue,
                                   std::uint32_t fps, bool debug, LauncherSender sender,
                                   std::shared_ptr<service::AnimationSlot> slot,
                                   std::shared_ptr<const RunHandle::Control> control) {
  // A stop is looked at where the run waits for its process; no other wait ends by it.
  co_await net::this_coro::throw_if_cancelled(false);
  const std::uint64_t run_id = RUN_ID.fetch_add(1);
  TV_INFO(kTarget, "run_python started", field("run_id", run_id),
          field("path", base::text::lossy_utf8(scene)));
  // The tree file's name is predictable and ids restart with the process: it lies in a new directory of
  // the run's own, so nothing left there earlier or planted by someone else is taken for its output.
  auto making = runtime::run_blocking([] { return create_run_dir(); });
  auto run_dir = co_await std::move(making);
  if (!run_dir) {
    TV_WARN(kTarget, "failed to create run directory", field("run_id", run_id),
            field("error", run_dir.error().message));
    auto error = send(sender, BuildProcessMsg{BuildProcessMsg::Error{"Failed to create temp dir: " +
                                                                     run_dir.error().message}});
    co_await std::move(error);
    auto done = send(sender, BuildProcessMsg{BuildProcessMsg::Done{std::nullopt}});
    co_await std::move(done);
    co_return;
  }
  const std::filesystem::path tree_path = tree_file_path(run_dir->path(), run_id);
  base::process::Command command = build_python_cmd(scene, prologue, fps, debug, tree_path);
  command.stdout_mode = base::process::Stdio::pipe;
  command.stderr_mode = base::process::Stdio::pipe;

  auto child = base::process::spawn(command);
  if (!child) {
    co_await finish_regardless();
    TV_WARN(kTarget, "failed to spawn python3", field("run_id", run_id),
            field("error", child.error().message));
    auto error = send(
        sender, BuildProcessMsg{BuildProcessMsg::Error{"Failed to start python3: " + child.error().message}});
    co_await std::move(error);
    auto done = send(sender, BuildProcessMsg{BuildProcessMsg::Done{std::nullopt}});
    co_await std::move(done);
    co_return;
  }
  TV_INFO(kTarget, "python3 process spawned", field("run_id", run_id), field("pid", child->pid()));

  const auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<RunState>();
  for (bool is_stdout : {true, false}) {
    OwnedFd fd = is_stdout ? child->take_stdout() : child->take_stderr();
    auto pipe = std::make_shared<Pipe>(executor, fd.release());
    state->pipes.push_back(pipe);
    ++state->readers_running;
    net::co_spawn(executor, forward_lines(state, pipe, is_stdout, sender), net::detached);
  }

  std::string_view kill;  // why the process is killed; empty while it is not
  if (auto pidfd = child->duplicate_pidfd()) {
    net::co_spawn(executor, watch_exit(state, std::move(*pidfd)), net::detached);
  } else {
    // The exit cannot be awaited: stop the child rather than wait blind.
    TV_WARN(kTarget, "cannot watch python3", field("run_id", run_id), field("error", pidfd.error().message));
    kill = "cannot watch";
  }

  // Waits for the exit and then for both readers, ready to stop all along: a grandchild that keeps a
  // pipe open must not keep a stopped run waiting.
  for (bool draining = false; kill.empty();) {
    const auto cancellation = co_await net::this_coro::cancellation_state;
    if (cancellation.cancelled() != net::cancellation_type::none) {
      kill = control->stopped_by;
      break;
    }
    if (!draining && state->exited) {
      TV_INFO(kTarget, "python3 process exited, draining stdout/stderr", field("run_id", run_id));
      draining = true;
    }
    if (draining && state->readers_running == 0) break;
    auto woken = wake_or_stop(*state->wake);
    co_await std::move(woken);
  }
  co_await finish_regardless();

  std::optional<std::int32_t> exit_code;
  if (!kill.empty()) {
    TV_INFO(kTarget, "kill signal received, terminating process", field("run_id", run_id),
            field("kill_result", kill));
    (void)child->kill();  // the child and its process group
    auto reaping = child_async::wait(*child);
    (void)co_await std::move(reaping);
    state->cancelled = true;
    for (const auto& pipe : state->pipes) {
      boost::system::error_code ignored;
      pipe->cancel(ignored);
    }
    // A reader may be waiting for room in the queue with its last line; none may follow "done".
    while (state->readers_running > 0) {
      auto woken = state->wake->wait();
      co_await std::move(woken);
    }
  } else {
    auto status = child->try_wait();  // it has ended: this reaps it without waiting
    if (status && *status) exit_code = (*status)->code();
    TV_INFO(kTarget, "stdout/stderr drained", field("run_id", run_id),
            field("exit_code", exit_code_text(exit_code)));
  }

  if (exit_code == 0) {
    auto reading = runtime::run_blocking([tree_path] { return read_tree_file(tree_path); });
    auto text = co_await std::move(reading);
    if (!text) {
      TV_WARN(kTarget, "failed to read tree file", field("run_id", run_id),
              field("error", text.error().message));
    } else {
      // Parsed on the render executor: a large tree must not hold up a worker of the runtime.
      auto parsing = runtime::run_rendering([text = std::move(*text)](frames::Worker&) {
        return engine::animdef::AnimationDef::from_json(text);
      });
      auto animation = co_await std::move(parsing);
      if (!animation) {
        TV_WARN(kTarget, "failed to parse animation", field("run_id", run_id),
                field("error", animation.error().message));
        auto error = send(sender, BuildProcessMsg{BuildProcessMsg::Error{"failed to parse animation: " +
                                                                         animation.error().message}});
        co_await std::move(error);
      } else {
        auto loaded = std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation));
        BuildProcessMsg tree{tree_summary(*loaded)};
        TV_INFO(kTarget, "animation cached", field("run_id", run_id),
                field("frame_count", std::get<BuildProcessMsg::Tree>(tree.value).frame_count),
                field("scenes", loaded->scenes.size()));
        // Replaced before "tree" goes out, so a frame request made on its receipt sees the new animation.
        slot->set(std::move(loaded));
        auto sending = send(sender, std::move(tree));
        co_await std::move(sending);
      }
    }
  }

  TV_INFO(kTarget, "sending Done message", field("run_id", run_id),
          field("exit_code", exit_code_text(exit_code)));
  auto done = send(sender, BuildProcessMsg{BuildProcessMsg::Done{exit_code}});
  co_await std::move(done);
  auto removing = runtime::run_blocking([dir = std::move(*run_dir)]() mutable {
    dir.reset();  // the tree file with it
    return base::Status{};
  });
  (void)co_await std::move(removing);
  TV_INFO(kTarget, "run_python finished", field("run_id", run_id));
}

}  // namespace

std::filesystem::path tree_file_path(const std::filesystem::path& run_dir, std::uint64_t run_id) {
  return run_dir / fmt::format("tarnivolk_{}_tree.json", run_id);
}

base::process::Command build_python_cmd(std::string_view scene,
                                        const std::optional<std::filesystem::path>& prologue,
                                        std::uint32_t fps, bool debug, const std::filesystem::path& out) {
  base::process::Command command;
  command.argv = {"python3", "-m", "tarnivolk"};
  if (prologue) {
    command.argv.emplace_back("--prologue");
    command.argv.push_back(prologue->native());
  }
  if (debug) command.argv.emplace_back("--debug");
  command.argv.emplace_back(scene);
  command.argv.push_back(out.native());
  command.argv.push_back(std::to_string(fps));
  return command;
}

RunHandle& RunHandle::operator=(RunHandle&& other) noexcept {
  RunHandle gone(std::move(*this));
  control_ = std::move(other.control_);
  return *this;
}

RunHandle::~RunHandle() {
  if (control_) control_->request_stop("closed");
}

void RunHandle::stop() {
  if (control_) control_->request_stop("signal");
}

bool RunHandle::running() const {
  return control_ && !control_->finished;
}

RunHandle run_python(std::string scene, std::optional<std::filesystem::path> prologue, std::uint32_t fps,
                     bool debug, LauncherSender sender, std::shared_ptr<service::AnimationSlot> slot) {
  // The run, its readers and its exit watch share one strand of the multi-threaded runtime; the signal
  // is emitted there too, so it never races the run.
  auto control = std::make_shared<RunHandle::Control>(net::make_strand(runtime::current().workers()));
  net::co_spawn(
      control->strand,
      run_on_strand(std::move(scene), std::move(prologue), fps, debug, std::move(sender), std::move(slot),
                    control),
      net::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr error) mutable {
        control->finished = true;
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (...) {
            TV_WARN(kTarget, "scene run failed", field("error", base::current_exception_text()));
          }
        }
        // The task's last steps still touch the signal's slot: let it go once they are done.
        const auto strand = control->strand;
        net::post(strand, [keep = std::move(control)] {});
      }));
  return RunHandle(std::move(control));
}

}  // namespace server::lancher
