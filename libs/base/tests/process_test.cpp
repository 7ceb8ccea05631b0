/*
 * Runs real child processes, mostly short `sh` scripts, and checks what the parent sees of them:
 * the decoded exit status, the bytes on the pipes, the error of a failed start. Tests that need
 * only the result go through `run_capture`; those that act on a living child call `spawn`, take
 * the pipe ends out of the `Child`, then wait for it, kill it or drop it. Whether a child was
 * reaped is asked of the kernel, by a `waitpid` that must fail with ECHILD. Tests that change
 * signal handling or the main thread's affinity put it back, since later tests and children would
 * inherit it.
 */
#include "base/process.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace bp = base::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace asio = boost::asio;

bp::Command sh(std::string script) {
  return bp::Command{.argv = {"sh", "-c", std::move(script)}};
}

// Reads one byte at a time until `stop` or end of file. The generous poll limit only turns a child that
// wrongly stays alive into a failure instead of a hung test run.
std::optional<std::string> read_until(int fd, std::optional<char> stop = std::nullopt) {
  std::string data;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit holds for each byte, not for the whole read, as every round polls anew. A timeout
    // (0) and a failed poll (-1) both give nullopt.
    if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file returns what was read even if `stop` never came, so callers compare the whole
    // text, `stop` included.
    if (n == 0) return data;
    data.push_back(c);
    // Reading single bytes leaves everything after `stop` in the pipe for the next call.
    if (stop && c == *stop) return data;
  }
}

// `name` is also the suffix of the generated test's name, and the one called "exits_zero" is the
// only case expected to count as success.
struct StatusCase {
  std::string name;
  std::string script;
  bp::ExitStatus expected;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}
class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, DecodesHowTheChildEnded) {
  auto output = bp::run_capture(sh(GetParam().script));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->status, GetParam().expected);
  EXPECT_EQ(output->status.to_string(), GetParam().text);
  EXPECT_EQ(output->status.success(), GetParam().name == "exits_zero");
}

// In the signal case `$$` is the shell's own pid, so the shell itself dies by SIGTERM rather than
// reporting a child's death as an exit code.
INSTANTIATE_TEST_SUITE_P(
    Process, ExitStatusTest,
    ::testing::Values(StatusCase{"exits_zero", "exit 0", bp::ExitStatus::exited(0), "exit status: 0"},
                      StatusCase{"exits_with_code", "exit 7", bp::ExitStatus::exited(7), "exit status: 7"},
                      StatusCase{"ended_by_signal", "kill -TERM $$", bp::ExitStatus::signaled(SIGTERM),
                                 "signal: 15 (SIGTERM)"}),
    [](const auto& info) { return info.param.name; });

// 300000 bytes are far more than the 64 KiB a Linux pipe holds by default, so `head` cannot finish
// until someone reads stderr.
TEST(RunCapture, ReadsBothPipesAtOnce) {
  // A reader that drained stdout before stderr would wait forever: the child blocks on the full stderr.
  auto output = bp::run_capture(sh("head -c 300000 /dev/zero >&2; printf out; printf err >&2"));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, "out");
  // 300000 zero bytes and the three of "err". This has to be an ASSERT, because `substr(300000)`
  // throws on a shorter string.
  ASSERT_EQ(output->err.size(), 300003u);
  EXPECT_EQ(output->err.substr(300000), "err");
}

TEST(Child, StdinPipeFeedsTheChildAndNullGivesEndOfInput) {
  auto child = bp::spawn({.argv = {"cat"}, .stdin_mode = bp::Stdio::pipe, .stdout_mode = bp::Stdio::pipe});
  ASSERT_TRUE(child) << child.error().message;
  {
    // The inner scope closes the write end. While it stayed open, `cat` would never see end of
    // input and the read below would time out.
    bp::OwnedFd in = child->take_stdin();
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }
  bp::OwnedFd out = child->take_stdout();
  EXPECT_EQ(read_until(out.get()), "hello\n");
  EXPECT_TRUE(child->wait().value().success());

  auto from_null = bp::run_capture({.argv = {"cat"}, .stdin_mode = bp::Stdio::null});
  ASSERT_TRUE(from_null);
  EXPECT_EQ(from_null->out, "");
  EXPECT_TRUE(from_null->status.success());
}

TEST(Child, KillEndsItBySignal) {
  auto child = bp::spawn({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child) << child.error().message;
  // Two layers: the call succeeded, and the empty optional inside says that the child still runs.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->code(), std::nullopt);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->kill());  // reaped: a no-op, never a signal to a reused pid
  // The status is remembered, so waiting again after the reaping gives the same answer instead of
  // an ECHILD error.
  EXPECT_EQ(child->wait().value(), *status);
}

TEST(Child, DroppingItKillsTheProcessGroupAndReapsTheChild) {
  auto child =
      bp::spawn({.argv = {"sh", "-c", "sleep 1000 & echo started; wait"}, .stdout_mode = bp::Stdio::pipe});
  ASSERT_TRUE(child) << child.error().message;
  // Read before the move below, after which `*child` no longer stands for the process.
  const int pid = child->pid();
  bp::OwnedFd out = child->take_stdout();
  ASSERT_EQ(read_until(out.get(), '\n'), "started\n");  // the grandchild exists and holds the pipe
  { auto dropped = std::move(*child); }
  // End of file means the grandchild is gone too; ECHILD means no zombie is left.
  EXPECT_EQ(read_until(out.get()), "");
  // With WNOHANG, 0 would mean a child still running and `pid` a zombie collected only here; -1
  // with ECHILD means that there is nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Children die with the program (their death signal), but not with the thread that asked for them: a pool
// thread that ends must not take the ffmpeg it started along.
TEST(Child, OutlivesTheThreadThatStartedIt) {
  // Declared outside the thread so that the `Child` created inside it lives on after the join.
  std::optional<bp::Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    // The kernel's thread id, which names the thread's directory under /proc/self/task.
    thread_id = ::gettid();
    child.emplace(bp::spawn({.argv = {"sh", "-c", "read line; echo alive"},
                             .stdin_mode = bp::Stdio::pipe,
                             .stdout_mode = bp::Stdio::pipe})
                      .value());
  }).join();
  // The kernel sends a parent's death signal before it lets the thread's task go, so once that is gone,
  // a child that was to die with it has its signal already and never answers.
  const fs::path task = "/proc/self/task/" + std::to_string(thread_id);
  // A join can return shortly before the kernel has removed the task, hence the polling.
  ASSERT_TRUE(base::testing::eventually(20s, [&] { return !fs::exists(task); })) << "the thread lingers";
  bp::OwnedFd in = child->take_stdin();
  bp::OwnedFd out = child->take_stdout();
  // The shell sits in `read line` until this arrives, so its answer proves that it was alive after
  // the thread had gone.
  ASSERT_TRUE(base::fs::write_all(in.get(), "go\n"));
  EXPECT_EQ(read_until(out.get(), '\n'), "alive\n") << "it ended with the thread that started it";
  EXPECT_TRUE(child->wait().value().success());
}

TEST(AvailableProcessors, FollowsTheAffinityMask) {
  EXPECT_GE(bp::available_processors(), 1u);
  // Counted for the calling thread, as `taskset -c N` leaves a whole process.
  unsigned pinned = 0;
  // Affinity belongs to a thread, so pinning a short-lived one leaves the test's own mask alone
  // and needs no restoring.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. A failed ASSERT leaves only this lambda; `pinned` then stays
    // 0 and the last check fails as well.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Searches for the lowest allowed processor instead of assuming 0, which the mask may exclude:
    // a mask of {2, 3} gives 2.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = bp::available_processors();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

// The processors the process may use, which `taskset` or a container narrows, counted whole.
TEST(AvailableProcessors, CountsTheProcessorsOfTheAffinityMask) {
  // Serves twice: its count is the expected value, and it is the mask restored at the end.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(bp::available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // An EXPECT, so that a wrong count still reaches the restoring call below; this time the main
  // thread itself is pinned.
  EXPECT_EQ(bp::available_processors(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// An event loop makes the duplicate it watches non-blocking, which the Child's own pidfd then shares.
TEST(Child, WaitsAndReapsAlsoAfterItsPidfdWasMadeNonBlocking) {
  for (const bool drop : {false, true}) {
    auto child = bp::spawn({.argv = {"sleep", "0.2"}});
    ASSERT_TRUE(child) << child.error().message;
    const int pid = child->pid();
    auto watched = child->duplicate_pidfd();
    ASSERT_TRUE(watched);
    // O_NONBLOCK is kept in the open file description, which duplicates share. On a non-blocking
    // pidfd `waitid` fails with EAGAIN while the child runs, instead of blocking.
    ASSERT_EQ(::fcntl(watched->get(), F_SETFL, ::fcntl(watched->get(), F_GETFL) | O_NONBLOCK), 0);
    if (drop) {
      { auto dropped = std::move(*child); }
    } else {
      EXPECT_EQ(child->wait().value(), bp::ExitStatus::exited(0));
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << (drop ? "dropped" : "waited");  // no zombie left
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Child, SeesOnlyTheThreeStandardDescriptors) {
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 10 up and clears close-on-exec, so an exec alone
  // would hand it on and the listing below would show it.
  const int leaky = ::fcntl(opened, F_DUPFD, 10);  // deliberately without close-on-exec
  ::close(opened);
  ASSERT_GE(leaky, 10);
  auto output = bp::run_capture({.argv = {"sh", "-c", "ls /proc/$$/fd"}, .stdin_mode = bp::Stdio::pipe});
  ::close(leaky);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, "0\n1\n2\n");
}

// Descriptors the command names arrive as 3, 4, ... in its order, whatever their numbers here, and nothing
// else comes along.
TEST(Child, GetsTheDescriptorsItIsGivenAsThreeAndOn) {
  // Writes the text before anyone reads, which works only while it fits into the pipe's buffer.
  // Closing the write end lets the child's `cat` meet end of file.
  const auto pipe_with = [](const char* text) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_TRUE(base::fs::write_all(fds[1], text));
    ::close(fds[1]);
    return bp::OwnedFd(fds[0]);
  };
  const bp::OwnedFd first = pipe_with("first\n"), second = pipe_with("second\n");
  // The command lists them against their numeric order, which forces a swap. If `first` is 3 and
  // `second` is 4, then 4 must arrive as 3 and 3 as 4; copying 4 onto 3 straight away would lose
  // `first`.
  ASSERT_LT(first.get(), second.get());
  auto output = bp::run_capture({.argv = {"sh", "-c", "cat <&3; cat <&4; ls /proc/$$/fd"},
                                 .stdin_mode = bp::Stdio::pipe,
                                 .descriptors = {second.get(), first.get()}});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, "second\nfirst\n0\n1\n2\n3\n4\n");
}

TEST(Child, SignalDispositionAndMaskAreReset) {
  // A server ignores SIGPIPE and threads block signals; neither may leak into the child.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A blocked mask and ignored signals both survive fork and exec, so without a reset `cat` would
  // report them as its own.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto output = bp::run_capture({.argv = {"cat", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(output) << output.error().message;

  std::istringstream lines(output->out);
  // All bits start set, so a line missing from the output fails the checks instead of passing
  // them.
  unsigned long long ignored = ~0ull, mask = ~0ull;
  for (std::string line; std::getline(lines, line);) {
    // The label is 7 characters long; `stoull` skips the tab after it and reads the hexadecimal
    // mask.
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
  }
  // Signal n is bit n - 1: SIGPIPE is 13, so bit 12 (0x1000) is tested.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask, 0u);
}

TEST(Child, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-process-");
  ASSERT_TRUE(dir);
  ASSERT_EQ(::setenv("TARNIVOLK_TEST_INHERITED", "kept", 1), 0);
  auto output = bp::run_capture(
      {.argv = {"sh", "-c", "pwd; echo \"$TARNIVOLK_TEST_ADDED|$TARNIVOLK_TEST_INHERITED|$HOME\""},
       .working_dir = dir->path(),
       .env = {{"TARNIVOLK_TEST_ADDED", "first"}, {"HOME", "/override"}, {"TARNIVOLK_TEST_ADDED", "last"}}});
  ASSERT_TRUE(output) << output.error().message;
  // `canonical` allows for a temporary directory reached through a symbolic link. The second line
  // shows that the last of two equal names wins, an unnamed variable is inherited, and a named one
  // replaces the inherited value.
  EXPECT_EQ(output->out, std::filesystem::canonical(dir->path()).string() + "\nlast|kept|/override\n");
}

struct SpawnErrorCase {
  std::string name;
  bp::Command command;
  std::string message;
};
void PrintTo(const SpawnErrorCase& c, std::ostream* os) {
  *os << c.name;
}
class SpawnErrorTest : public ::testing::TestWithParam<SpawnErrorCase> {};

// A program that cannot be executed is reported by `spawn` itself, not by a child that starts and
// then exits with some code.
TEST_P(SpawnErrorTest, IsAnErrorValue) {
  auto child = bp::spawn(GetParam().command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, GetParam().message);
}

// /dev/null is refused even to root, as it is no regular file. The NUL case passes a length, since
// a plain literal would end at "a"; its argument 1 counts from the program name as 0. A name like
// "A=B" would reach the child as variable A with the value "B=x".
INSTANTIATE_TEST_SUITE_P(
    Process, SpawnErrorTest,
    ::testing::Values(
        SpawnErrorCase{
            "not_on_path", {.argv = {"tarnivolk-no-such-program"}}, "No such file or directory (os error 2)"},
        SpawnErrorCase{
            "missing_path", {.argv = {"/nonexistent/tarnivolk"}}, "No such file or directory (os error 2)"},
        SpawnErrorCase{"not_executable", {.argv = {"/dev/null"}}, "Permission denied (os error 13)"},
        SpawnErrorCase{"empty_command", {}, "cannot start a process: empty command"},
        SpawnErrorCase{"missing_working_dir",
                       {.argv = {"true"}, .working_dir = "/nonexistent/dir"},
                       "working directory /nonexistent/dir: No such file or directory (os error 2)"},
        SpawnErrorCase{
            "nul_in_argument", {.argv = {"echo", std::string("a\0b", 3)}}, "argument 1 contains a NUL byte"},
        SpawnErrorCase{"bad_variable_name",
                       {.argv = {"true"}, .env = {{"A=B", "x"}}},
                       "invalid environment variable name or value 'A=B'"}),
    [](const auto& info) { return info.param.name; });

// Holds references across its suspensions, so the caller must keep all three objects alive until
// the event loop has finished.
asio::awaitable<void> read_and_await_exit(bp::Child& child, std::string& out,
                                          std::optional<bp::ExitStatus>& status) {
  auto executor = co_await asio::this_coro::executor;
  // `release` gives up ownership, as the stream descriptor closes what it holds; two owners would
  // close the same number twice.
  asio::posix::stream_descriptor pipe(executor, child.take_stdout().release());
  // Watching a duplicate leaves the child's own pidfd open when `exit_watch` closes its copy.
  auto pidfd = child.duplicate_pidfd();
  if (!pidfd) throw std::runtime_error(pidfd.error().message);
  asio::posix::stream_descriptor exit_watch(executor, pidfd->release());

  boost::system::error_code ec;
  // Reads until an error, and end of file is the expected one, so it goes into `ec` instead of
  // being thrown.
  co_await asio::async_read(pipe, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::error::eof) throw boost::system::system_error(ec);
  // The end of the output does not prove that the process has exited. A pidfd turns readable when
  // it has, so `try_wait` then finds a status without blocking the loop.
  co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  auto reaped = child.try_wait();
  if (!reaped) throw std::runtime_error(reaped.error().message);
  status = *reaped;
}

TEST(Child, CanBeAwaitedFromACoroutine) {
  auto child =
      bp::spawn({.argv = {"sh", "-c", "echo one; echo two; exit 4"}, .stdout_mode = bp::Stdio::pipe});
  ASSERT_TRUE(child) << child.error().message;
  asio::io_context io;
  std::string out;
  std::optional<bp::ExitStatus> status;
  // Rethrowing carries a failure of the coroutine out of `io.run()` and into the test.
  asio::co_spawn(io, read_and_await_exit(*child, out, status), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(status, bp::ExitStatus::exited(4));
}

}  // namespace
