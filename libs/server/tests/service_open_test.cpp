// `tarnivolk open` as a user meets it: the built command on a project made by `tarnivolk init`, and the
// front end in a real headless Chromium.

#include "support/post_json.hpp"
#include "support/run_tarnivolk.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using server::testing::run_tarnivolk;

const std::string kBinary = test_paths::binary_dir() + "/libs/server/tarnivolk";
const std::string kWriter = test_paths::binary_dir() + "/libs/server/pending_writer";

class Open : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::fs::TempDirGuard::create("tarnivolk-open-").value(); }
  fs::path path(std::string_view name) const { return dir_->path() / name; }
  std::optional<base::fs::TempDirGuard> dir_;
};

TEST_F(Open, RefusesWhatIsNotAProject) {
  const auto missing = run_tarnivolk({"open", "nowhere"}, dir_->path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: nowhere does not contain tarnivolk.toml \u2014 run `tarnivolk init nowhere` first\n");

  fs::create_directories(path("dir/tarnivolk.toml"));
  const auto directory = run_tarnivolk({"open", "dir"}, dir_->path());
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(directory.err.starts_with("error: failed to load tarnivolk.toml: ")) << directory.err;

  fs::create_directories(path("bad"));
  std::ofstream(path("bad/tarnivolk.toml")) << "fps = = 3\n";
  const auto bad = run_tarnivolk({"open", "bad"}, dir_->path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("error: failed to load tarnivolk.toml: ")) << bad.err;
  EXPECT_EQ(bad.out, "") << "nothing served";
}

// A file or a folder of a project is not opened, and the advice names the project folder: `init` there
// would only make a second project inside the first.
TEST_F(Open, PartOfAProjectPointsAtTheProject) {
  ASSERT_EQ(run_tarnivolk({"init", "proj"}, dir_->path()).status, 0);
  std::ofstream(path("notes.txt")) << "x";
  struct Case {
    std::string target;
    fs::path cwd;
    std::string err;
  };
  const fs::path root = dir_->path();
  const Case cases[] = {
      {"proj/tarnivolk.toml", root,
       "error: proj/tarnivolk.toml is a file, not a project folder \u2014 run `tarnivolk open proj` to open "
       "the project that holds it\n"},
      {"proj/scenes", root,
       "error: proj/scenes does not contain tarnivolk.toml; it lies inside the project proj \u2014 run "
       "`tarnivolk open proj`\n"},
      {"scenes/", root / "proj",
       "error: scenes/ does not contain tarnivolk.toml; it lies inside the project . \u2014 run "
       "`tarnivolk open .`\n"},
      {"tarnivolk.toml", root / "proj",
       "error: tarnivolk.toml is a file, not a project folder \u2014 run `tarnivolk open .` to open the "
       "project that holds it\n"},
      {"notes.txt", root,
       "error: notes.txt is a file, not a project folder \u2014 open a folder that holds tarnivolk.toml\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_tarnivolk({"open", c.target}, c.cwd);
    EXPECT_EQ(run.status, 1) << c.target;
    EXPECT_EQ(run.err, c.err) << c.target;
    EXPECT_EQ(run.out, "") << c.target;
  }
}

TEST_F(Open, EmptyTokenIsRefused) {
  ASSERT_EQ(run_tarnivolk({"init", "p"}, dir_->path()).status, 0);
  const auto run = run_tarnivolk({"open", "--token", "", "p"}, dir_->path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the token must not be empty"), std::string::npos) << run.err;
}

// The port is held by the test: the assets error must come first, so nothing was bound.
TEST_F(Open, UnresolvableWebDistExitsBeforeBinding) {
  ASSERT_EQ(run_tarnivolk({"init", "p"}, dir_->path()).status, 0);
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor held(context, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(held.local_endpoint().port());
  const auto run = run_tarnivolk({"open", "--port", port, "p"}, dir_->path(), "error",
                                 {{"TARNIVOLK_WEB_DIST", "no/such/dist"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "error: could not resolve web/dist (no/such/dist): No such file or directory (os error 2)\n");
  EXPECT_EQ(run.out.find("http://localhost"), std::string::npos) << "no banner";
}

// A running `tarnivolk open`: its banner tells the port and the token.
class Served {
 public:
  Served(const fs::path& cwd, std::vector<std::string> args, std::string log = "info") {
    base::process::Command command;
    command.argv = {kBinary, "open"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.working_dir = cwd;
    // A TMPDIR of its own: the service's start clears the work folders it finds there.
    fs::create_directories(cwd / "tmp");
    command.env = {{"TARNIVOLK_LOG", std::move(log)}, {"TMPDIR", (cwd / "tmp").string()}};
    command.stdin_mode = base::process::Stdio::null;
    command.stdout_mode = base::process::Stdio::pipe;
    command.stderr_mode = base::process::Stdio::inherit;
    child_.emplace(base::process::spawn(command).value());
    out_ = child_->take_stdout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!parse_address() || output_.find("listening at") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) {
        ADD_FAILURE() << "no banner; output so far:\n" << output_;
        return;
      }
    }
  }

  // The banner's address line: "http://localhost:{port}/\e[0m\e[90m?token={token}\e[0m".
  bool parse_address() {
    const std::string head = "http://localhost:", middle = "/\x1b[0m\x1b[90m?token=", tail = "\x1b[0m";
    const std::size_t start = output_.find(head);
    if (start == std::string::npos) return false;
    const std::size_t slash = output_.find(middle, start);
    const std::size_t end = slash == std::string::npos ? slash : output_.find(tail, slash + middle.size());
    if (end == std::string::npos) return false;
    port = static_cast<std::uint16_t>(
        std::stoi(output_.substr(start + head.size(), slash - start - head.size())));
    token = output_.substr(slash + middle.size(), end - slash - middle.size());
    return true;
  }

  // Waits up to a second for more output; false at the end of the stream.
  bool read_some() {
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  const std::string& output() const { return output_; }

  std::uint16_t port = 0;
  std::string token;

 private:
  std::optional<base::process::Child> child_;  // killed with its group when the test ends
  base::process::OwnedFd out_;
  std::string output_;
};

TEST_F(Open, ServesAnInitProjectAndKeepsTheTokenOutOfTheLog) {
  ASSERT_EQ(run_tarnivolk({"init", "talk"}, dir_->path()).status, 0);
  Served served(dir_->path(), {"--port", "0", "talk"});
  ASSERT_NE(served.port, 0);
  EXPECT_EQ(served.token.size(), 32u);
  EXPECT_NE(served.output().find("serving project directory=talk"), std::string::npos) << served.output();
  const std::string listening = "listening at http://localhost:" + std::to_string(served.port) + "/";
  EXPECT_NE(served.output().find(listening), std::string::npos) << served.output();
  // The banner is the one place the token appears.
  const std::size_t first = served.output().find(served.token);
  EXPECT_EQ(served.output().find(served.token, first + 1), std::string::npos) << served.output();

  Served chosen(dir_->path(), {"--port", "0", "--token", "mine", "talk"});
  EXPECT_EQ(chosen.token, "mine");
}

// A relative font directory lies below the project wherever `open` starts, as it does when the service
// reloads the file.
TEST_F(Open, FindsTheProjectsFontsWhenStartedFromItsParent) {
  ASSERT_EQ(run_tarnivolk({"init", "talk"}, dir_->path()).status, 0);
  fs::create_directories(path("talk/fonts"));
  fs::copy_file(test_paths::fixtures() + "/fonts/TarniExtra-Regular.ttf",
                path("talk/fonts/TarniExtra-Regular.ttf"));
  std::ofstream(path("talk/tarnivolk.toml")) << "font_directories = [\"fonts\"]\n";
  Served served(dir_->path(), {"--port", "0", "talk"}, "info,renderer_core::resources=debug");
  ASSERT_NE(served.port, 0);
  const std::string font = (fs::canonical(path("talk/fonts")) / "TarniExtra-Regular.ttf").string();
  EXPECT_NE(served.output().find("loaded font " + font), std::string::npos) << served.output();
}

// No file ends the service: a project file that crashed an earlier TOML reader is answered 422 with the
// fault marked, and the service serves on.
TEST_F(Open, ASavedProjectFileThatDoesNotLoadIsAnsweredAndTheServiceServesOn) {
  ASSERT_EQ(run_tarnivolk({"init", "talk"}, dir_->path()).status, 0);
  Served served(dir_->path(), {"--port", "0", "talk"});
  ASSERT_NE(served.port, 0);
  boost::asio::io_context io;
  const auto call = [&](server::service::http::verb method, const std::string& target, std::string body) {
    const std::string sep = target.find('?') == std::string::npos ? "?" : "&";
    return server::testing::send_request(io, served.port, method, target + sep + "token=" + served.token,
                                         std::move(body), "text/plain")
        .value();
  };
  const auto saved = call(server::service::http::verb::put, "/file?path=tarnivolk.toml", "a = []\na.b = 1\n");
  EXPECT_EQ(saved.result_int(), 422);
  EXPECT_NE(saved.body().find(" 2 | a.b = 1\n   | ^ cannot redefine existing array"), std::string::npos)
      << saved.body();
  EXPECT_EQ(call(server::service::http::verb::get, "/ls", "").result_int(), 200);
  EXPECT_EQ(call(server::service::http::verb::get, "/file?path=tarnivolk.toml", "").body(),
            "a = []\na.b = 1\n")
      << "the file stays written";
}

// A pending_writer: a process that holds a PendingFile for `target` with a megabyte written, until it is
// told to commit or is killed.
class Writer {
 public:
  explicit Writer(const fs::path& target) {
    base::process::Command command;
    command.argv = {kWriter, target.string()};
    command.stdin_mode = base::process::Stdio::pipe;
    command.stdout_mode = base::process::Stdio::pipe;
    child_.emplace(base::process::spawn(command).value());
    in_ = child_->take_stdin();
    const base::process::OwnedFd out = child_->take_stdout();
    pollfd ready{out.get(), POLLIN, 0};
    char buffer[4096];
    while (!temp.ends_with('\n') && ::poll(&ready, 1, 20000) > 0) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      temp.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(temp.ends_with('\n')) << "the writer did not start: " << temp;
    if (!temp.empty()) temp.pop_back();
  }
  void kill() {
    (void)child_->kill();
    (void)child_->wait();
  }
  int commit() {
    EXPECT_EQ(::write(in_.get(), "commit\n", 7), 7);
    const auto status = child_->wait();
    return status && status->code() ? *status->code() : -1;
  }

  std::string temp;  // the temporary file's path, as the writer made it

 private:
  std::optional<base::process::Child> child_;
  base::process::OwnedFd in_;
};

// Every temporary file below `dir`, relative to it.
std::set<std::string> temporaries(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (base::fs::is_temp_name(entry.path().filename().string()))
      found.insert(entry.path().lexically_relative(dir).string());
  return found;
}

// Saves cut short by SIGKILL leave their temporary files; the next start removes them all, but not the one
// that a live process still writes.
TEST_F(Open, StartRemovesTheTemporariesOfKilledWritersAndKeepsALiveOne) {
  ASSERT_EQ(run_tarnivolk({"init", "talk"}, dir_->path()).status, 0);
  const fs::path project = path("talk");
  fs::create_directories(project / "exports");
  const std::vector<fs::path> targets{"scenes/scene1.tvpy", "tarnivolk.toml", "exports/talk.mp4"};
  for (int i = 0; i < 30; ++i) {
    Writer killed(project / targets[i % targets.size()]);
    killed.kill();
  }
  ASSERT_EQ(temporaries(project).size(), 30u);
  Writer live(project / "scenes/live.tvpy");
  const std::string live_temp = fs::path(live.temp).lexically_relative(project).string();

  Served served(dir_->path(), {"--port", "0", "talk"});
  ASSERT_NE(served.port, 0);
  EXPECT_EQ(temporaries(project), std::set<std::string>{live_temp});
  EXPECT_NE(served.output().find("removed leftover temporary files count=30"), std::string::npos)
      << served.output();
  EXPECT_EQ(live.commit(), 0);
  EXPECT_EQ(fs::file_size(project / "scenes/live.tvpy"), 1u << 20);
  EXPECT_EQ(temporaries(project), std::set<std::string>{});
}

TEST_F(Open, TheFrontEndLoadsInChromium) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_EQ(run_tarnivolk({"init", "talk"}, dir_->path()).status, 0);
  Served served(dir_->path(), {"--port", "0", "talk"});
  ASSERT_NE(served.port, 0);
  const std::string url = "http://localhost:" + std::to_string(served.port) + "/?token=" + served.token;

  auto browse = [&](std::vector<std::string> extra) {
    auto profile = base::fs::TempDirGuard::create("tarnivolk-chromium-").value();
    base::process::Command command;
    command.argv = {"timeout",
                    "60",
                    "/usr/bin/chromium",
                    "--headless",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--no-first-run",
                    "--user-data-dir=" + profile.path().string(),
                    "--virtual-time-budget=5000"};
    command.argv.insert(command.argv.end(), extra.begin(), extra.end());
    command.argv.push_back(url);
    command.stdin_mode = base::process::Stdio::null;
    return base::process::run_capture(command).value();
  };

  const auto dom = browse({"--dump-dom"});
  // The listing comes first; the WebSocket may still be opening when the virtual time is spent.
  const bool ready = dom.out.find(R"(data-path="scenes")") != std::string::npos;
  EXPECT_TRUE(ready) << dom.out << dom.err;
  EXPECT_NE(dom.out.find("<title>Tarnivolk</title>"), std::string::npos);
  EXPECT_NE(dom.out.find("<h1>Tarnivolk</h1>"), std::string::npos);
  EXPECT_NE(dom.out.find(R"(data-path="tarnivolk.toml")"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find(R"(data-connection="unauthorized")"), std::string::npos)
      << "the page's token is the service's";
  // Once the WebSocket greets the page, the frame rate shows.
  if (dom.out.find(R"(data-connection="online")") != std::string::npos) {
    EXPECT_NE(dom.out.find("24 frames per second"), std::string::npos) << dom.out;
  }
  if (!ready || HasFailure()) {
    const std::string shot = test_paths::binary_dir() + "/open-frontend-failure.png";
    browse({"--screenshot=" + shot, "--window-size=1280,800"});
    ADD_FAILURE() << "screenshot: " << shot;
  }
}

}  // namespace
