// The WebSocket session over real loopback sockets, with scene runs through the Python stand-in.

#include "server/service/session.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "eventually.hpp"
#include "renderer_core/resources.hpp"
#include "server/config.hpp"
#include "server/lancher/messages.hpp"
#include "server/runtime.hpp"
#include "server/service/service.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string instead of an error; alive() relies on this
// to see that a process is gone.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the state letter from Linux's /proc/<pid>/stat. The process name stands in parentheses and
// may itself contain some, so the last `)` is the one to search from: in "123 (python3) Z 1" it is
// at index 12 and the state at 14. A zombie, `Z`, counts as ended, since it has been killed and
// merely waits to be reaped.
bool alive(const std::string& pid) {
  const std::string stat = read_text(fs::path("/proc") / pid / "stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && !(close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// A SIGKILL takes effect soon after it is sent, not at once.
bool ends_soon(const std::string& pid) {
  return base::testing::eventually(2s, [&] { return !alive(pid); });
}

// The text expected when a run ends: its exit code, or null for a run that was stopped. It is
// built with the service's own message type, so the tests compare order and content and do not pin
// the JSON spelling.
std::string done(std::optional<int> code) {
  return server::lancher::BuildProcessMsg{server::lancher::BuildProcessMsg::Done{code}}.to_json();
}
std::string output(std::string text) {
  return server::lancher::BuildProcessMsg{server::lancher::BuildProcessMsg::Output{std::move(text)}}
      .to_json();
}
std::string run_request(const std::string& path) {
  // The path is pasted in without escaping, so it must hold no quotes or backslashes.
  return R"({"type":"run","path":")" + path + R"("})";
}

// Runs `io` until the operation started on it ends, or fails the read after 20 s instead of hanging. A
// socket timeout (SO_RCVTIMEO) would do the same, but a read under one fails with EINTR whenever the process
// is stopped and resumed, which loaded machines do to test processes.
void await_read(net::io_context& io, tcp::socket& socket,
                const std::optional<boost::system::error_code>& result) {
  // An io_context that has run out of work stays stopped, and a later run would return at once;
  // restart() makes it usable for the next read.
  io.restart();
  io.run_for(20s);
  if (!result) {
    // The pending read's handler writes to `result` and the read to a buffer, both locals of the
    // caller. Cancelling and running to the end lets it finish before the exception unwinds them.
    socket.cancel();
    io.restart();
    io.run();
    throw std::runtime_error("no answer within 20 s");
  }
  // A connection closed by the service surfaces here as an exception, which the oversized message
  // test waits for.
  if (*result) throw boost::system::system_error(*result);
}

// A save from the editor: PUT /file on a connection of its own.
http::response<http::string_body> save_file(net::io_context& io, std::uint16_t port, const std::string& path,
                                            std::string text) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  // The path goes into the target unencoded, and `tok` has to match the token in the fixture's
  // state_.
  http::request<http::string_body> request(http::verb::put, "/file?path=" + path + "&token=tok", 11);
  request.set(http::field::host, "localhost");
  request.body() = std::move(text);
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  std::optional<boost::system::error_code> result;
  http::async_read(socket, buffer, response, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  await_read(io, socket, result);
  return response;
}

// A browser's connection, read from the test thread; a read that waits too long fails instead of hanging.
class Browser {
 public:
  // Connects and shakes hands in blocking calls that throw on failure, so a constructed Browser
  // has an open session. It may already have messages waiting, the config first.
  Browser(net::io_context& io, std::uint16_t port, const std::string& token = "tok") : io_(io), ws_(io) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    ws_.handshake("localhost", "/ws?token=" + token);
  }

  // Returns one whole message, text or binary. A new buffer for each call loses nothing, because
  // the stream itself keeps bytes it has read beyond the message.
  std::string next() {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    await_read(io_, ws_.next_layer(), result);
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Messages up to and including `last`.
  std::vector<std::string> until(const std::string& last) {
    // If `last` does not come, the loop ends through the exception of next() once the service has
    // been silent for 20 s.
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != last) seen.push_back(next());
    return seen;
  }
  void send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(net::buffer(text));
  }
  // Closes the TCP socket underneath without a WebSocket close frame, so the service learns of it
  // from the broken connection.
  void close() { ws_.next_layer().close(); }
  // The header of a masked text frame announcing `length` bytes, written raw: the service must refuse
  // the message from its header alone, without the client sending the payload.
  void announce_text(std::uint64_t length) {
    // 0x81 is a final text frame. The second byte has the mask bit, required from a client, and
    // 127, which says that a 64-bit length follows.
    std::vector<unsigned char> header{0x81, 0x80 | 127};
    // Highest byte first, as the protocol wants: 0x100001 becomes 00 00 00 00 00 10 00 01.
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<unsigned char>(length >> shift));
    header.insert(header.end(), {1, 2, 3, 4});  // masking key
    net::write(ws_.next_layer(), net::buffer(header));
  }

 private:
  net::io_context& io_;
  websocket::stream<tcp::socket> ws_;
};

// Runs the real service on a port of its own, inside a fresh project folder. The working
// directory, the environment and the current runtime belong to the whole process, so these tests
// cannot run side by side within one.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = server::runtime::Runtime::build().value();
    server::runtime::set_current(runtime_.get());
    fs::create_directories(project_ / "scenes");
    fs::create_directories(dir_.path() / "tmp");
    if (const char* tmpdir = std::getenv("TMPDIR")) previous_tmpdir_ = tmpdir;
    ASSERT_EQ(::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1), 0);
    ASSERT_EQ(::setenv("PYTHONPATH", (test_paths::fixtures() + "/pystub").c_str(), 1), 0);
    previous_dir_ = fs::current_path();
    // Requests name files relative to the project, such as scenes/hello.py or tarnivolk.toml, so
    // the service has to run from this folder.
    fs::current_path(project_);
    // Port 0 lets the system choose a free one. It must be read from the acceptor before serve()
    // takes that over by move.
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    net::co_spawn(runtime_->workers(),
                  server::service::serve(std::move(*acceptor), state_, fs::canonical(dir_.path())),
                  net::detached);
  }
  void TearDown() override {
    // Stops the service first, while the state and folders it works with still exist.
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
    // The fixture's folder is deleted once its members are destroyed, and the process must not be
    // left standing in it.
    fs::current_path(previous_dir_);
    // The next test's fixture makes its folder under TMPDIR, which must not be this test's removed one.
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void scene(const std::string& name, const std::string& source) {
    std::ofstream(project_ / "scenes" / name) << source;
  }
  // A scene that reports its pid, says `up` and sleeps.
  void sleeper(const std::string& name) {
    // The pid is written before "up" is printed, so a test that has received that line can call
    // pid_of(). Without the flush the line would sit in Python's buffer through the sleep, as
    // output to a pipe is not sent line by line. The 30 s are far beyond the 2 s of ends_soon(),
    // so a scene that ends within those was stopped.
    scene(name, "import os, time\nopen('" + name + ".pid', 'w').write(str(os.getpid()))\nprint('" + name +
                    " up', flush=True)\ntime.sleep(30)\n");
  }
  std::string pid_of(const std::string& name) { return read_text(project_ / (name + ".pid")); }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-session-").value();
  // Built from dir_, so it must stay declared after it.
  fs::path project_ = dir_.path() / "project";
  fs::path previous_dir_;
  std::optional<std::string> previous_tmpdir_;
  server::service::AppState state_ = server::service::AppState::create({}, "tok");
  std::unique_ptr<server::runtime::Runtime> runtime_;
  // Serves the test's own sockets and is run just inside await_read(), on the test thread, apart
  // from the runtime's workers.
  net::io_context client_;
  std::uint16_t port_ = 0;
};

TEST_F(Session, GreetsWithConfigIgnoresWhatIsNotARequestAndRunsScenes) {
  base::log::Capture log("debug");
  scene("hello.py", "print('hello')\n");
  scene("binary.py", "print('from a binary message')\n");
  Browser browser(client_, port_);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":24})");

  // This and the next three messages must cause no output. If one had started a scene, its lines
  // would show up in the exact list compared below.
  browser.send(run_request("scenes/binary.py"), /*binary=*/true);
  browser.send("not json");
  browser.send(R"({"type":"Run","path":"scenes/binary.py"})");
  browser.send(R"({"type":"terminate"})");  // nothing runs: no answer
  browser.send(run_request("scenes/hello.py"));
  EXPECT_EQ(browser.until(done(0)), (std::vector<std::string>{output("hello"), done(0)}));

  auto reloaded = state_.config->get();
  reloaded.fps = 24;  // unchanged, and still announced
  state_.config_tx.send(reloaded);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":24})");
  state_.file_tx.send("scenes/hello.py");
  EXPECT_EQ(browser.next(), R"({"type":"file_changed","path":"scenes/hello.py"})");

  // A single entry confirms that neither the binary message nor the one with the capital "Run"
  // counted as a request.
  const auto run = log.with_message("received Run request");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].field("path"), "scenes/hello.py");
  EXPECT_EQ(run[0].field("is_debug"), "false");
  EXPECT_EQ(log.with_message("sent kill signal").at(0).field("killed_receivers"), "0");
  EXPECT_EQ(log.with_message("received Terminate request").size(), 1u);
  // The config and file_changed messages sent above do not go through this log line, so the count
  // is that of the run's messages.
  EXPECT_EQ(log.with_message("forwarding message to WebSocket").size(), 2u);  // output, done
}

TEST_F(Session, ABrowserThatConnectsWhileThereIsAnAnimationGetsItsTreeAfterConfig) {
  auto animation = engine::animdef::AnimationDef::from_json(
      R"({"scene":{"name":"A","frames":10,"width":320,"height":240,"fill_color":"#ffffff","cues":[5],)"
      R"("children":[1]},"nodes":[{"id":1,"kind":"rect","x":10,"y":10,"width":100,"height":50,"z_level":0,)"
      R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1}]})");
  ASSERT_TRUE(animation) << animation.error().message;
  auto shared = std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation));
  // Set before the browser connects, because the test is about what a new session finds already
  // there.
  state_.animation->set(shared);
  Browser browser(client_, port_);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":24})");
  EXPECT_EQ(browser.next(),
            server::lancher::BuildProcessMsg{server::lancher::tree_summary(*shared)}.to_json());
  state_.file_tx.send("scenes/a.py");
  EXPECT_EQ(browser.next(), R"({"type":"file_changed","path":"scenes/a.py"})") << "and nothing else before";
}

TEST_F(Session, SavingTheProjectFileAnnouncesItsRateAndABadFileKeepsTheOldOne) {
  renderer_core::Resources::init();  // a saved project file reloads its fonts
  Browser browser(client_, port_);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":24})");

  // The save goes over a connection of its own, yet its effect is announced on the open WebSocket.
  EXPECT_EQ(save_file(client_, port_, "tarnivolk.toml", "fps = 30\n").result(), http::status::no_content);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":30})");

  const auto bad = save_file(client_, port_, "tarnivolk.toml", "fps = = 1\n");
  EXPECT_EQ(bad.result(), http::status::unprocessable_entity);
  // Loads the file from disk to get the expected text. That this fails shows the bad content was
  // written all the same; what stays at 30 is the rate the service holds, not the file.
  const auto loader = server::config::ProjectConfig::load("tarnivolk.toml");  // as the service names it
  ASSERT_FALSE(loader);
  EXPECT_EQ(bad.body(), loader.error().message);
  EXPECT_EQ(Browser(client_, port_).next(), R"({"type":"config","fps":30})")
      << "a browser that connects now is greeted with the rate kept";

  // Messages of one channel keep their order: had the bad file announced anything, it would come first.
  EXPECT_EQ(save_file(client_, port_, "tarnivolk.toml", "fps = 25\n").result(), http::status::no_content);
  EXPECT_EQ(browser.next(), R"({"type":"config","fps":25})");
}

TEST_F(Session, AnOversizedMessageEndsTheSession) {
  base::log::Capture log("info");
  Browser browser(client_, port_);
  (void)browser.next();
  // One byte over the limit, announced and not sent.
  browser.announce_text(server::service::kWebSocketMessageMax + 1);
  EXPECT_ANY_THROW((void)browser.next()) << "the service closes the connection";
  (void)base::testing::eventually(
      2s, [&] { return !log.with_message("WebSocket closed or errored - exiting handle_socket").empty(); });
  // Fails both when the line did not appear within the 2 s and when the session logged its end
  // twice.
  EXPECT_EQ(log.with_message("WebSocket closed or errored - exiting handle_socket").size(), 1u);
}

TEST_F(Session, ASecondRunStopsTheFirstOfTheSameConnectionOnly) {
  sleeper("first");
  sleeper("other");
  scene("second.py", "print('second')\n");
  Browser browser(client_, port_);
  Browser neighbour(client_, port_);
  (void)browser.next();
  (void)neighbour.next();
  neighbour.send(run_request("scenes/other"));
  // Waiting for "up" makes sure the neighbour's run is under way before the other connection
  // starts and stops its own.
  EXPECT_EQ(neighbour.next(), output("other up"));
  browser.send(run_request("scenes/first"));
  EXPECT_EQ(browser.next(), output("first up"));

  browser.send(run_request("scenes/second.py"));
  std::vector<std::string> seen = browser.until(done(0));
  // The two runs are not ordered against each other: done:null may come before or after the second
  // run's done(0). If until() returned without it, it is still on its way and one more read
  // fetches it.
  if (std::find(seen.begin(), seen.end(), done(std::nullopt)) == seen.end()) seen.push_back(browser.next());
  // Sorting both lists removes the order from the comparison but still catches a message too many
  // or too few.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected{output("second"), done(0), done(std::nullopt)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << "the first run's done:null arrives among the second run's messages";
  EXPECT_TRUE(ends_soon(pid_of("first")));
  EXPECT_TRUE(alive(pid_of("other"))) << "another connection's run is not stopped";

  neighbour.close();  // the tab closes: its run is stopped
  EXPECT_TRUE(ends_soon(pid_of("other")));
}

}  // namespace
