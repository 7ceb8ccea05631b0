// A service killed by SIGKILL, which runs no clean-up of its own, still takes its children along: the
// python3 of a scene run and the ffmpeg of an export, both in flight when the kill comes; the work folders it
// leaves go at the next start.

#include "base/fs.hpp"
#include "base/process.hpp"
#include "eventually.hpp"
#include "support/post_json.hpp"
#include "support/processes.hpp"
#include "support/run_tarnivolk.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = test_paths::binary_dir() + "/libs/server/tarnivolk";

// A scene of three frames, as the Python stand-in writes it.
constexpr std::string_view kQuickScene =
    R"(write_tree('{"scene":{"name":"A","frames":3,"width":32,"height":24,"fill_color":"#ffffff","cues":[],)"
    R"("children":[]},"nodes":[]}')
)";

// The first number in `path`, once the file holds a whole line.
std::optional<int> pid_in(const fs::path& path, const std::string& pattern) {
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::smatch match;
  if (!text.ends_with('\n') || !std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
  return std::stoi(match[1]);
}

// `tarnivolk open` of the project "talk" in `dir`, with the stand-ins of `dir` and TMPDIR below it, once
// it listens.
struct Service {
  base::process::Child child;
  std::uint16_t port = 0;
  std::string output;

  static std::optional<Service> start(const fs::path& dir) {
    base::process::Command command;
    command.argv = {kBinary, "open", "--port", "0", "--token", "t", "talk"};
    command.working_dir = dir;
    command.env = {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                   {"PYTHONPATH", test_paths::fixtures() + "/pystub"},
                   {"TARNIVOLK_STUB_LOG", (dir / "runs.log").string()},
                   {"TMPDIR", (dir / "tmp").string()},
                   {"TARNIVOLK_LOG", "info"}};
    command.stdin_mode = base::process::Stdio::null;
    command.stdout_mode = base::process::Stdio::pipe;
    auto child = base::process::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    Service service{std::move(*child), 0, {}};
    const base::process::OwnedFd out = service.child.take_stdout();
    std::smatch port;
    const std::regex listening("listening at http://localhost:([0-9]+)/");
    if (!base::testing::eventually(30s, [&] {
          pollfd ready{out.get(), POLLIN, 0};
          char buffer[4096];
          if (::poll(&ready, 1, 100) > 0) {
            const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
            if (n > 0) service.output.append(buffer, static_cast<std::size_t>(n));
          }
          return std::regex_search(service.output, port, listening);
        })) {
      ADD_FAILURE() << "the service did not start:\n" << service.output;
      return std::nullopt;
    }
    service.port = static_cast<std::uint16_t>(std::stoi(port[1]));
    return service;
  }
};

// The names in `tmp` that start as the program's work folders do.
std::set<std::string> work_folders(const fs::path& tmp) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("tarnivolk-"))
      names.insert(entry.path().filename().string());
  return names;
}

TEST(KilledService, LeavesNoChildRunningAndItsWorkFoldersGoAtTheNextStart) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-killed-service-").value();
  ASSERT_EQ(server::testing::run_tarnivolk({"init", "talk"}, dir.path()).status, 0);
  const fs::path project = dir.path() / "talk";
  // An ffmpeg that tells its process id and then waits, as a long encode does; the scene run waits too.
  fs::create_directories(dir.path() / "bin");
  std::ofstream(dir.path() / "bin/ffmpeg")
      << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
      << "echo $$ >" << (dir.path() / "ffmpeg.pid") << "\nexec sleep 120\n";
  fs::permissions(dir.path() / "bin/ffmpeg", fs::perms::owner_all);
  std::ofstream(project / "scenes/slow.tvpy") << "import time\ntime.sleep(120)\n";
  std::ofstream(project / "scenes/quick.tvpy") << kQuickScene;
  std::ofstream(project / "slow.tvsq") << R"({"scene_files":["scenes/slow.tvpy"]})";
  std::ofstream(project / "quick.tvsq") << R"({"scene_files":["scenes/quick.tvpy"]})";
  fs::create_directory(dir.path() / "tmp");

  auto service = Service::start(dir.path());
  ASSERT_TRUE(service);
  boost::asio::io_context client;
  for (const char* seq : {"slow.tvsq", "quick.tvsq"})
    server::testing::post_json(client, service->port, "/export-seq-video?token=t",
                               std::string(R"({"seq_path":")") + seq + R"(","filename":"v.mp4"})", false);
  std::optional<int> python, ffmpeg;
  ASSERT_TRUE(base::testing::eventually(30s, [&] {
    python = pid_in(dir.path() / "runs.log", "slow.tvpy.*\"pid\": ([0-9]+)");
    ffmpeg = pid_in(dir.path() / "ffmpeg.pid", "([0-9]+)");
    return python && ffmpeg;
  })) << "the scene run and the encode never both started";

  ASSERT_EQ(::kill(service->child.pid(), SIGKILL), 0);
  (void)service->child.wait();
  // Each child is the leader of its own group, which holds nothing else.
  EXPECT_TRUE(base::testing::group_ends_within(*python, 5s)) << "python3 outlived the service";
  EXPECT_TRUE(base::testing::group_ends_within(*ffmpeg, 5s)) << "ffmpeg outlived the service";
  for (const int pid : {*python, *ffmpeg})
    if (base::testing::group_running(pid)) ::kill(pid, SIGKILL);

  // Its work folders stay until the next start removes them, all but one that a live process holds, and
  // what only looks like one.
  const fs::path tmp = dir.path() / "tmp";
  ASSERT_FALSE(work_folders(tmp).empty()) << "the killed exports left no work folder";
  const auto held = base::fs::TempDirGuard::create_new(tmp / "tarnivolk-pdf-1").value();
  fs::create_directory(tmp / "tarnivolk-export-notes");
  std::ofstream(tmp / "tarnivolk-pkg-2") << "a file";
  auto next = Service::start(dir.path());
  ASSERT_TRUE(next);
  EXPECT_EQ(work_folders(tmp),
            (std::set<std::string>{"tarnivolk-export-notes", "tarnivolk-pdf-1", "tarnivolk-pkg-2"}));
  EXPECT_NE(next->output.find("removed leftover work folders"), std::string::npos) << next->output;
}

}  // namespace
