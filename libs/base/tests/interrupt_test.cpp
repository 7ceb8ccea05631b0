// Interrupts, each in a fresh copy of this program (a death test run anew): the signal ends it with
// 128 + signal, and what was registered is gone afterwards.

#include "base/interrupt.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "eventually.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The copy that runs a death test runs SetUp as well: it finds the test's places through the environment
// (INTERRUPT_TEST_DIR, and TMPDIR below it) instead of making its own.
class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv("INTERRUPT_TEST_DIR")) {
      root_ = inherited;
      return;
    }
    dir_ = base::fs::TempDirGuard::create("tarnivolk-interrupt-test-").value();
    root_ = dir_.path();
    fs::create_directory(tmp());
    fs::create_directory(out());
    if (const char* tmpdir = std::getenv("TMPDIR")) previous_tmpdir_ = tmpdir;
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("INTERRUPT_TEST_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_tmpdir_)
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ::unsetenv("INTERRUPT_TEST_DIR");
  }

  fs::path tmp() const { return root_ / "tmp"; }
  fs::path out() const { return root_ / "out"; }

  // Never returns: the signal ends the copy. The alarm only turns a missed signal into a failure (the
  // copy dies of SIGALRM instead).
  [[noreturn]] static void signal_self_and_wait(int signal) {
    ::alarm(60);
    ::kill(::getpid(), signal);  // to the process: a thread-directed signal would stay with this thread
    for (;;) ::pause();
  }

  base::fs::TempDirGuard dir_;
  fs::path root_;
  std::optional<std::string> previous_tmpdir_;
};

struct SignalCase {
  int signal;
  int status;
  const char* message;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << ::sigabbrev_np(c.signal);
}

class InterruptBySignal : public Interrupt, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InterruptBySignal, RemovesWhatIsRegisteredKillsChildrenAndEndsWith128PlusSignal) {
  const SignalCase c = GetParam();
  const fs::path pid_file = out() / "child.pid";
  EXPECT_EXIT(
      {
        base::interrupt::install();
        auto frames = base::fs::TempDirGuard::create("tarnivolk-video-").value();
        (void)base::fs::write_file_atomic(frames.path() / "frame0.png", "png");
        fs::create_directories(frames.path() / "nested" / "deeper");
        auto kept = base::fs::TempDirGuard::create_new(out() / "kept");
        (void)kept->release();
        (void)base::fs::write_file_atomic(out() / "done.txt", "finished before the signal");
        std::ofstream(out() / "partial.mp4") << "written in place";
        const auto partial = base::interrupt::Hold().track_file(out() / "partial.mp4");
        fs::create_directory(out() / "a-directory");
        const auto not_a_file = base::interrupt::Hold().track_file(out() / "a-directory");
        // A child with a grandchild in its process group.
        auto child = base::process::spawn({.argv = {"sh", "-c", "sleep 30 & sleep 30"}});
        std::ofstream(out() / "child.pid") << child->pid();
        signal_self_and_wait(c.signal);
      },
      ::testing::ExitedWithCode(c.status), c.message);

  EXPECT_EQ(names_in(tmp()), std::set<std::string>{});
  EXPECT_EQ(names_in(out()), (std::set<std::string>{"a-directory", "child.pid", "done.txt", "kept"}));
  int pgid = 0;
  ASSERT_TRUE(std::ifstream(pid_file) >> pgid);
  EXPECT_TRUE(base::testing::group_ends_within(pgid, 2s)) << "process group " << pgid << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptBySignal,
                         ::testing::Values(SignalCase{SIGINT, 130, "^error: interrupted by SIGINT\n$"},
                                           SignalCase{SIGTERM, 143, "^error: interrupted by SIGTERM\n$"},
                                           SignalCase{SIGHUP, 129, "^error: interrupted by SIGHUP\n$"}),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param.signal)); });

// Workers keep creating and renaming files in a registered directory while it is removed: none may land
// after clean-up has looked, or the directory would stay.
TEST_F(Interrupt, WritersRacingTheCleanUpLeaveNothing) {
  EXPECT_EXIT(
      {
        base::interrupt::install();
        auto frames = base::fs::TempDirGuard::create("tarnivolk-video-").value();
        std::atomic<int> written{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
          writers.emplace_back([&, w] {
            for (int i = 0;; ++i) {
              (void)base::fs::write_file_atomic(
                  frames.path() / ("frame" + std::to_string(w * 100000 + i) + ".png"),
                  std::string(4096, 'x'));
              written.fetch_add(1);
            }
          });
        }
        while (written.load() < 200) std::this_thread::yield();
        signal_self_and_wait(SIGTERM);
      },
      ::testing::ExitedWithCode(143), "interrupted by SIGTERM");
  EXPECT_EQ(names_in(tmp()), std::set<std::string>{});
}

TEST_F(Interrupt, SignalAfterTheWorkIsDoneChangesNothing) {
  EXPECT_EXIT(
      {
        base::interrupt::install();
        auto frames = base::fs::TempDirGuard::create("tarnivolk-video-").value();
        base::interrupt::finish();
        // The clean-up thread takes one signal at a time: once it has taken a second one, it has done
        // all it does with the first.
        for (int i = 0; i < 2; ++i) {
          ::kill(::getpid(), SIGINT);
          const bool taken = base::testing::eventually(20s, [] {
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            return sigismember(&pending, SIGINT) == 0;
          });
          if (!taken) std::_Exit(98);
        }
        std::_Exit(0);  // skips the guard: what it owns stays to show that no clean-up ran
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(names_in(tmp()).size(), 1u);
}

}  // namespace
