// A standard output or error that is closed, or whose reader has gone, costs a batch command nothing: it
// finishes its work (or fails the way it would anyway), ends with its own status, and leaves no temporary
// directory and no temporary file. Runs the built program with its log on, so it writes line after line.

#include "base/fs.hpp"
#include "base/process.hpp"
#include "eventually.hpp"
#include "run_tool.hpp"
#include "support/batch_files.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using server::testing::data_file;
using server::testing::names_in;

// What the command's standard output and error are connected to.
enum class Streams {
  readers_gone,  // pipes whose reading ends were closed before the start: every write fails
  closed,        // no descriptors 1 and 2 at all
  head,          // both through `| head -c 1`, as a user would pipe them
};

std::string_view name_of(Streams streams) {
  switch (streams) {
    case Streams::readers_gone:
      return "readers_gone";
    case Streams::closed:
      return "closed";
    case Streams::head:
      return "head";
  }
  return "?";
}
void PrintTo(Streams streams, std::ostream* os) {
  *os << name_of(streams);
}

struct Outcome {
  int status = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;
};

Outcome wait_for(pid_t pid) {
  int status = 0;
  if (!base::testing::eventually(std::chrono::seconds(120),
                                 [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ADD_FAILURE() << "the command did not end in time";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {};
  }
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

// Starts `argv` in `cwd` with `env` added, its standard streams set up as `streams` says, SIGPIPE at its
// default action as a shell leaves it.
Outcome run(std::vector<std::string> argv, Streams streams, const fs::path& cwd,
            const std::vector<std::string>& env) {
  if (streams == Streams::head) {
    argv.insert(argv.begin(),
                {"/bin/bash", "-c", R"("$@" 2>&1 | head -c 1 >/dev/null; exit ${PIPESTATUS[0]})", "bash"});
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_storage(env);
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& set) { return set.starts_with(name); }))
      env_storage.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_ends[2] = {-1, -1};
  if (streams == Streams::readers_gone) {
    EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::close(pipe_ends[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  } else if (streams == Streams::closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    return {};
  }
  return wait_for(pid);
}

struct Case {
  std::string name;
  std::vector<std::string> args;  // after the program
  int status;
  std::vector<std::string> made;  // what the work directory holds afterwards besides "tmp" and "file"
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ClosedOutput : public ::testing::TestWithParam<std::tuple<Case, Streams>> {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "tmp");
    std::ofstream(dir_.path() / "file") << "in the way";
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-closed-output-").value();
};

TEST_P(ClosedOutput, CommandsFinishAndLeaveNothingBehind) {
  const auto& [c, streams] = GetParam();
  std::vector<std::string> argv{test_paths::binary_dir() + "/libs/server/tarnivolk"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome outcome =
      run(argv, streams, dir_.path(), {"TARNIVOLK_LOG=debug", "TMPDIR=" + (dir_.path() / "tmp").string()});
  EXPECT_EQ(outcome.signal, 0) << "ended by signal " << outcome.signal;
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_TRUE(names_in(dir_.path() / "tmp").empty()) << "a temporary directory was left";

  std::set<std::string> expected(c.made.begin(), c.made.end());
  expected.insert({"tmp", "file"});
  EXPECT_EQ(names_in(dir_.path()), expected);
  const auto at = [&](const std::string& name) { return (dir_.path() / name).string(); };
  // The outputs whole, as strict readers see them.
  if (expected.contains("clip.mp4")) {
    EXPECT_EQ(
        test_support::run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", at("clip.mp4")}),
        "50\n");
  }
  if (expected.contains("frames")) {
    EXPECT_EQ(names_in(dir_.path() / "frames"), (std::set<std::string>{"frame0.png", "frame49.png"}));
    (void)test_support::run_tool({"pngcheck", "-q", at("frames/frame0.png"), at("frames/frame49.png")});
  }
  if (expected.contains("doc.pdf")) {
    EXPECT_EQ(test_support::run_tool({"qpdf", "--show-npages", at("doc.pdf")}), "3\n");
    (void)test_support::run_tool({"qpdf", "--check", at("doc.pdf")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, ClosedOutput,
    ::testing::Combine(
        ::testing::Values(Case{"video",
                               {"render-video", data_file("two_scenes.json"), "clip.mp4",
                                "--target-resolution", "64x36"},
                               0,
                               {"clip.mp4"}},
                          Case{"png",
                               {"render-png", data_file("two_scenes.json"), "frames", "--frames", "0,49"},
                               0,
                               {"frames"}},
                          Case{"pdf",
                               {"render-pdf", data_file("two_scenes.json"), "doc.pdf", "--frames", "0,1,49"},
                               0,
                               {"doc.pdf"}},
                          // Its one error line is lost; its status and its clean-up are not.
                          Case{"video_failing",
                               {"render-video", data_file("two_scenes.json"), "file/clip.mp4",
                                "--target-resolution", "64x36"},
                               1,
                               {}}),
        ::testing::Values(Streams::readers_gone, Streams::closed, Streams::head)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::string(name_of(std::get<1>(info.param)));
    });

}  // namespace
