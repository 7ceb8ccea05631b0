// The package export: its request body, and whole exports through the Python stand-in.

#include "server/export/package.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "player/load_package.hpp"
#include "server/runtime.hpp"
#include "server/service/service.hpp"
#include "support/drive.hpp"
#include "support/post_json.hpp"
#include "support/project_dir.hpp"
#include "test_paths.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

namespace server::package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ExportPlayerParamsTest, ReadsTheObjectAndTheArrayForm) {
  const ExportPlayerParams expected{"sequences/talk.tvsq", "talk", 30};
  auto read = [](std::string_view body) { return service::read_record<ExportPlayerParams>(body); };
  EXPECT_EQ(read(R"({"fps":30,"filename":"talk","x":[1],"seq_path":"sequences/talk.tvsq"})"), expected);
  EXPECT_EQ(read(R"(["sequences/talk.tvsq","talk",30])"), expected);

  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"seq_path":"a","filename":"b"})", "missing field `fps` at line 1 column 31"},
           {R"({"seq_path":"a","seq_path":"a","filename":"b","fps":1})",
            "duplicate field `seq_path` at line 1 column 26"},
           {R"(["a","b"])",
            "invalid length 2, expected struct ExportPlayerParams with 3 elements at line 1 column 9"},
           {R"(["a","b",1,2])", "trailing characters at line 1 column 12"},
           {R"("a")", "invalid type: string \"a\", expected struct ExportPlayerParams at line 1 column 3"},
           {R"({"seq_path":"a","filename":"b","fps":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 39"},
       }) {
    const auto params = read(body);
    ASSERT_FALSE(params) << body;
    EXPECT_EQ(params.error().message, message) << body;
  }
}

// A project directory that is the current directory, with the Python stand-in on PYTHONPATH logging every
// run, its own TMPDIR, and a runtime for the blocking jobs.
class ExportPlayerTest : public server::testing::ProjectDirTest {
 protected:
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A scene file whose run writes an animation with one image node showing `image`, after the Python
  // `before`.
  static void scene_file(const fs::path& path, std::string_view image, std::string_view before = "") {
    write(path,
          std::string(before) + "\nwrite_tree(r'''" +
              R"({"scene":{"frames":10,"width":320,"height":240,"fill_color":"#ffffff","children":[1]},)"
              R"("nodes":[{"id":1,"kind":"image","x":0,"y":0,"width":64,"height":64,"z_level":0,)"
              R"("alpha":1,"path":")" +
              std::string(image) + R"(","keep_aspect":true}]})" + "''')\n");
  }
  static void sequence(const std::vector<std::string>& scenes) {
    std::string text = R"({"scene_files":[)";
    for (std::size_t i = 0; i < scenes.size(); ++i) text += (i ? ",\"" : "\"") + scenes[i] + "\"";
    write("talk.tvsq", text + "]}");
  }
  // The runs the stand-in logged, one JSON line each.
  static std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::ifstream in("runs.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static exports::ExportAnswer run_export(ExportPlayerParams params, config::ProjectConfig config = {}) {
    return server::testing::drive(
        export_player(service::AppState::create(std::move(config), "t"), std::move(params)));
  }
};

TEST_F(ExportPlayerTest, SequenceBecomesAPackageInExportsAndTheWorkDirectoryGoes) {
  write("logo.png", "logo bytes");
  write("prologue.py", "PROLOGUE = 1\n");
  scene_file("scenes/a.tvpy", "logo.png", "assert PROLOGUE == 1 and FPS == 1");
  scene_file("scenes/b.tvpy", "logo.png");
  scene_file("scenes/c.tvpy", "./logo.png");
  sequence({"scenes/a.tvpy", "scenes/b.tvpy", "scenes/c.tvpy"});

  const auto answer =
      run_export({"talk.tvsq", " talk ", 0}, config::ProjectConfig{.prologue = "prologue.py"});
  ASSERT_EQ(answer.result.to_json(), R"({"success":true,"path":"exports/talk.tvpkg"})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(fs::is_empty("tmp"));
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_THAT(logged[0], HasSubstr(R"("argv": ["--prologue", ")" +
                                   (fs::current_path() / "prologue.py").string() + R"(", "scenes/a.tvpy")"));
  EXPECT_THAT(logged[0], ::testing::Not(HasSubstr("--debug")));

  auto loaded = player::open::load_package("exports/talk.tvpkg");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->config.fps, 1u);
  EXPECT_THAT(loaded->config.scenes,
              ::testing::ElementsAre("scenes/s0.json", "scenes/s1.json", "scenes/s2.json"));
  EXPECT_EQ(loaded->config.image_map.size(), 2u);  // two spellings of one file
  EXPECT_EQ(read(loaded->temp_dir.path() / loaded->config.image_map.at("logo.png")), "logo bytes");
}

TEST_F(ExportPlayerTest, FailingSecondSceneStopsTheThirdAndLeavesNothing) {
  scene_file("scenes/a.tvpy", "x.png");
  write("scenes/b.tvpy", "import sys\nprint('half way', file=sys.stderr)\nsys.exit(3)\n");
  scene_file("scenes/c.tvpy", "x.png");
  sequence({"scenes/a.tvpy", "./scenes//b.tvpy", "scenes/c.tvpy"});

  const auto answer = run_export({"talk.tvsq", "talk", 24});
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(
      answer.result.to_json(),
      R"({"success":false,"error":"Failed to process './scenes//b.tvpy': python3 exited with code Some(3): half way"})");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports"));
}

struct FailureCase {
  std::string name;
  std::string scene;  // the text of scenes/a.tvpy, the sequence's only scene
  std::string filename;
  unsigned status;
  std::string error;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ExportPlayerFailureTest : public ExportPlayerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExportPlayerFailureTest, AnswersAndLeavesNoDirectoryNorPackage) {
  const auto& c = GetParam();
  write("scenes/a.tvpy", c.scene);
  sequence({"scenes/a.tvpy"});
  const auto answer = run_export({"talk.tvsq", c.filename, 24});
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.result, (exports::ExportResult{false, std::nullopt, c.error}));
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/talk.tvpkg"));
  if (c.status == 400) {
    EXPECT_TRUE(runs().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExportPlayerFailureTest,
    ::testing::Values(
        FailureCase{"NameCheckedBeforeAnythingRuns", "raise SystemExit(1)", "../talk", 400,
                    "Invalid filename"},
        FailureCase{
            "MissingImage",
            R"(write_tree('{"scene":{"frames":1,"width":1,"height":1,"fill_color":null,"children":[]},)"
            R"("nodes":[{"id":1,"kind":"image","x":0,"y":0,"width":1,"height":1,"z_level":0,"alpha":1,)"
            R"("path":"missing.png","keep_aspect":true}]}'))",
            "talk", 500,
            "Failed to create package: reading image ./missing.png: No such file or directory (os error 2)"},
        FailureCase{"NoOutput", "pass", "talk", 500,
                    "Failed to process 'scenes/a.tvpy': python3 did not produce output file"},
        FailureCase{"EndedBySignal",
                    "import os, signal, sys\nprint(' dying ', file=sys.stderr, flush=True)\n"
                    "os.kill(os.getpid(), signal.SIGKILL)\n",
                    "talk", 500, "Failed to process 'scenes/a.tvpy': python3 exited with code None: dying"},
        FailureCase{"NotAnAnimation", "write_tree('[]')", "talk", 500,
                    "Failed to create package: animation must contain at least one scene"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExportPlayerTest, PythonMissingIsASpawnFailure) {
  scene_file("scenes/a.tvpy", "x.png");
  sequence({"scenes/a.tvpy"});
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  const auto answer = run_export({"talk.tvsq", "talk", 24});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(
      answer.result.error,
      "Failed to process 'scenes/a.tvpy': failed to spawn python3: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(ExportPlayerTest, CancelledExportKillsItsSceneAndRemovesTheWorkDirectory) {
  write("scenes/a.tvpy", "import time\ntime.sleep(30)\n");
  sequence({"scenes/a.tvpy"});
  boost::asio::io_context context(1);
  boost::asio::cancellation_signal client_gone;
  bool done = false;
  boost::asio::co_spawn(
      context, export_player(service::AppState::create({}, "t"), {"talk.tvsq", "talk", 24}),
      boost::asio::bind_cancellation_slot(client_gone.slot(),
                                          [&](std::exception_ptr, exports::ExportAnswer) { done = true; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs().empty() && std::chrono::steady_clock::now() < deadline)
    context.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(fs::is_empty("tmp"));

  client_gone.emit(boost::asio::cancellation_type::terminal);
  while (!done && std::chrono::steady_clock::now() < deadline) context.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(done);
  EXPECT_TRUE(fs::is_empty("tmp"));
  const std::string run = runs()[0];
  const int pid = std::stoi(run.substr(run.find("\"pid\": ") + 7));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_FALSE(fs::exists("exports/talk.tvpkg"));
}

// The route over a real loopback connection.
class ExportPlayerRouteTest : public ExportPlayerTest {
 protected:
  void SetUp() override {
    ExportPlayerTest::SetUp();
    auto acceptor = service::bind_loopback(runtime::current().workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    boost::asio::co_spawn(
        runtime::current().workers(),
        service::serve(std::move(*acceptor), service::AppState::create({}, "tok"), fs::canonical(".")),
        boost::asio::detached);
  }

  // Sends a POST of `body` to /export-player; with `wait_for_answer` false the client goes away at once.
  std::optional<service::Response> post(std::string body, bool wait_for_answer = true) {
    return server::testing::post_json(client_, port_, "/export-player?token=tok", std::move(body),
                                      wait_for_answer);
  }

  boost::asio::io_context client_;
  std::uint16_t port_ = 0;
};

TEST_F(ExportPlayerRouteTest, AnswersJsonWithThePackagePath) {
  write("logo.png", "logo");
  scene_file("scenes/a.tvpy", "logo.png");
  sequence({"scenes/a.tvpy"});
  const auto response = post(R"(["talk.tvsq","talk.tvpkg",24])");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), service::http::status::ok);
  EXPECT_EQ((*response)[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(response->body(), R"({"success":true,"path":"exports/talk.tvpkg"})");
  EXPECT_TRUE(fs::is_regular_file("exports/talk.tvpkg"));

  const auto refused = post(R"({"seq_path":"talk.tvsq","filename":"a/b","fps":24})");
  EXPECT_EQ(refused->result(), service::http::status::bad_request);
  EXPECT_EQ(refused->body(), R"({"success":false,"error":"Invalid filename"})");
  const auto nul = post(R"({"seq_path":"talk.tvsq\u0000junk","filename":"other","fps":24})");
  EXPECT_EQ(nul->result(), service::http::status::bad_request);
  EXPECT_EQ(
      nul->body(),
      R"({"success":false,"error":"Failed to read sequence talk.tvsq\u0000junk: path contains a NUL byte"})");
  EXPECT_FALSE(fs::exists("exports/other.tvpkg"));
  const auto no_name = post(R"({"seq_path":"talk.tvsq"})");  // the extractor's own answer
  EXPECT_EQ(no_name->result(), service::http::status::bad_request);
  EXPECT_THAT(no_name->body(), HasSubstr("missing field `filename`"));
}

// A client that closes its request before the answer stops the export: its scene run is killed, and neither
// a package, nor a temporary file, nor the work directory stays.
TEST_F(ExportPlayerRouteTest, AClosedRequestStopsTheExportAndLeavesNoFile) {
  scene_file("scenes/a.tvpy", "x.png", "import time\ntime.sleep(30)");
  write("x.png", "x");
  sequence({"scenes/a.tvpy"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  {
    boost::asio::ip::tcp::socket client(client_);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    service::Request request(service::http::verb::post, "/export-player?token=tok", 11);
    request.set(boost::beast::http::field::host, "localhost");
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body() = R"({"seq_path":"talk.tvsq","filename":"talk","fps":24})";
    request.prepare_payload();
    service::http::write(client, request);
    (void)base::testing::eventually(
        deadline, [&] { return !runs().empty(); }, std::chrono::milliseconds(20));
    ASSERT_EQ(runs().size(), 1u);
  }  // the page's Cancel
  const std::string run = runs()[0];
  const int pid = std::stoi(run.substr(run.find("\"pid\": ") + 7));
  (void)base::testing::eventually(
      deadline, [&] { return ::kill(pid, 0) != 0 && fs::is_empty("tmp"); }, std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0) << "the scene run is killed and reaped";
  // The work directory goes last, after anything the export could still write.
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/talk.tvpkg"));
  EXPECT_TRUE(!fs::exists("exports") || fs::is_empty("exports"));
}

// The written package takes its place only while the export's client waits; an older one stays meanwhile.
TEST_F(ExportPlayerTest, AStoppedWriterLeavesTheOlderPackageAndNoTemporaryFile) {
  scene_file("scenes/a.tvpy", "x.png");
  write("x.png", "x");
  sequence({"scenes/a.tvpy"});
  ASSERT_TRUE(run_export({"talk.tvsq", "talk", 24}).result.success);
  const std::string older = read("exports/talk.tvpkg");
  fs::create_directory("work");
  write("work/scene.json",
        R"({"scene":{"frames":10,"width":320,"height":240,"fill_color":"#ffffff","children":[]},)"
        R"("nodes":[]})");
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const auto stopped_write = write_package({"work/scene.json"}, 24, "exports/talk.tvpkg", stop);
  ASSERT_FALSE(stopped_write);
  EXPECT_EQ(stopped_write.error().message, stopped_failure().message);
  EXPECT_EQ(read("exports/talk.tvpkg"), older);
  EXPECT_EQ(std::distance(fs::directory_iterator("exports"), fs::directory_iterator()), 1);

  stop->store(false);
  ASSERT_TRUE(write_package({"work/scene.json"}, 24, "exports/talk.tvpkg", stop));
  EXPECT_NE(read("exports/talk.tvpkg"), older);
  EXPECT_EQ(std::distance(fs::directory_iterator("exports"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace server::package
