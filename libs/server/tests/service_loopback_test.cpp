// The service over real loopback sockets: the listener, the connection loop and its limits.

#include "support/runtime_fixture.hpp"
#include "server/service/http.hpp"
#include "server/service/service.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using server::service::Request;
using server::service::Response;
using namespace std::chrono_literals;

class Loopback : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-loopback-").value();
    std::ofstream(dir_->path() / "index.html") << "<h1>front</h1>";
    start({});
  }

  // Serves on a new port with `limits`; the earlier listener stays as it was.
  void start(server::service::ConnectionLimits limits) {
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    auto state = server::service::AppState::create({}, "tok");
    net::co_spawn(runtime_->workers(),
                  server::service::serve(std::move(*acceptor), state, fs::canonical(dir_->path()), limits),
                  net::detached);
  }

  tcp::socket connect(const char* address = "127.0.0.1") {
    tcp::socket socket(client_);
    socket.connect(tcp::endpoint(net::ip::make_address(address), port_));
    return socket;
  }

  static Response exchange(tcp::socket& socket, Request request) {
    request.set(http::field::host, "localhost");
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    Response response;
    http::read(socket, buffer, response);
    return response;
  }

  // Everything the peer sends until it closes, resets or `limit` passes; `closed` tells which.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  static Received receive_until_closed(tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{socket.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return received;
      char chunk[16 * 1024];
      const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        received.closed = true;
        return received;
      }
      received.bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static std::optional<Response> parse_response(std::string_view bytes) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) return std::nullopt;
    return parser.release();
  }

  http::status fresh_ls_status() {
    auto socket = connect();
    return exchange(socket, Request(http::verb::get, "/ls?token=tok", 11)).result();
  }

  std::optional<base::fs::TempDirGuard> dir_;
  std::uint16_t port_ = 0;
  net::io_context client_;
};

TEST_F(Loopback, AnswersSeveralRequestsOnOneConnection) {
  auto socket = connect();
  const Response refused = exchange(socket, Request(http::verb::get, "/ls?token=wrong", 11));
  EXPECT_EQ(refused.result(), http::status::unauthorized);
  EXPECT_EQ(refused.body(), "");
  const Response page = exchange(socket, Request(http::verb::get, "/", 11));
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.body(), "<h1>front</h1>");
  EXPECT_EQ(exchange(socket, Request(http::verb::get, "/ls?token=tok", 11)).result(), http::status::ok);
}

TEST_F(Loopback, BodiesAreCappedAtTwoMebibytes) {
  {
    auto socket = connect();
    Request at_limit(http::verb::post, "/export-pdf?token=tok", 11);
    at_limit.body() = std::string(server::service::kBodyLimit, 'x');
    EXPECT_EQ(exchange(socket, std::move(at_limit)).result(), http::status::unsupported_media_type) << "reached the route";
  }
  auto socket = connect();
  Request over(http::verb::post, "/export-pdf?token=tok", 11);
  over.body() = std::string(server::service::kBodyLimit + 1, 'x');
  over.set(http::field::host, "localhost");
  over.prepare_payload();
  boost::system::error_code ignored;
  http::write(socket, over, ignored);  // the service may close before it has read everything
  boost::beast::flat_buffer buffer;
  Response response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result(), http::status::payload_too_large);
}

TEST_F(Loopback, MalformedRequestGets400) {
  auto socket = connect();
  net::write(socket, net::buffer(std::string_view("GET / HTTP/1.1\r\nHost localhost\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  Response response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result(), http::status::bad_request);
}

TEST_F(Loopback, ListensOn127001Only) {
  EXPECT_NO_THROW(connect("127.0.0.1"));
  tcp::socket other(client_);
  boost::system::error_code ec;
  other.connect(tcp::endpoint(net::ip::make_address("127.0.0.2"), port_), ec);
  EXPECT_EQ(ec, net::error::connection_refused);
}

TEST_F(Loopback, ABusyPortIsAnErrorNamingTheAddress) {
  auto second = server::service::bind_loopback(runtime_->workers(), port_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "could not listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use (os error 98)");
}

TEST_F(Loopback, OversizedTrailersAreRefusedAndTheServiceGoesOn) {
  for (const std::string target : {"/", "/?token=tok", "/ls", "/ls?token=tok"}) {
    for (const std::size_t size : {std::size_t{65535}, std::size_t{1} << 20}) {
      SCOPED_TRACE(target + " with a trailer of " + std::to_string(size));
      auto socket = connect();
      const std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  "0\r\nX-T: " + std::string(size, 'a') + "\r\n\r\n";
      // The service answers before it has read everything; the write may fail once it has closed.
      std::thread writer([&] {
        boost::system::error_code ignored;
        net::write(socket, net::buffer(request), ignored);
      });
      const Received received = receive_until_closed(socket);
      writer.join();
      EXPECT_TRUE(received.closed);
      const auto response = parse_response(received.bytes);
      ASSERT_TRUE(response) << received.bytes.substr(0, 200);
      EXPECT_EQ(response->result(), http::status::request_header_fields_too_large);
      EXPECT_EQ(response->body(), "request header fields too large");
      EXPECT_EQ(fresh_ls_status(), http::status::ok);
    }
  }
}

TEST_F(Loopback, HeadersThatTrickleInAreCutOffAtTheirTimeLimit) {
  start({.header_timeout = 300ms});
  auto socket = connect();
  // Bytes keep coming, one header line at a time: the limit counts from the connection, not the last byte.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    net::write(socket, net::buffer(std::string_view("GET / HTTP/1.1\r\n")));
    for (int i = 0; i < 200 && !done; ++i) {
      boost::system::error_code ec;
      net::write(socket, net::buffer(std::string_view("X-Slow: 1\r\n")), ec);
      if (ec) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  const Received received = receive_until_closed(socket);
  done = true;
  trickle.join();
  EXPECT_TRUE(received.closed) << "still open after 10 s of trickling headers";
  EXPECT_EQ(received.bytes, "") << "cut off without an answer";
  EXPECT_EQ(fresh_ls_status(), http::status::ok);
}

TEST_F(Loopback, AKeptAliveConnectionMayIdleUntilItsOwnLimit) {
  start({.header_timeout = 200ms, .idle_timeout = 1500ms});
  auto socket = connect();
  EXPECT_EQ(exchange(socket, Request(http::verb::get, "/", 11)).result(), http::status::ok);
  // Longer than the header time: idling between requests is not a slow request.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(exchange(socket, Request(http::verb::get, "/ls?token=tok", 11)).result(), http::status::ok);
  const Received received = receive_until_closed(socket);
  EXPECT_TRUE(received.closed) << "an idle connection still open after 10 s";
  EXPECT_EQ(received.bytes, "");
}

TEST_F(Loopback, ABodyThatStallsEndsItsConnection) {
  start({.body_timeout = 300ms});
  {
    // Parts that keep coming in time, however long the whole takes, are read to the end.
    auto socket = connect();
    net::write(socket, net::buffer(std::string_view(
                           "POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 80\r\n\r\n")));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      net::write(socket, net::buffer(std::string(10, 'x')));
    }
    boost::beast::flat_buffer buffer;
    Response response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), http::status::unsupported_media_type) << "reached the route";
  }
  auto socket = connect();
  net::write(socket, net::buffer(std::string_view(
                         "POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 80\r\n\r\n"
                         "only ten b")));
  const Received received = receive_until_closed(socket);
  EXPECT_TRUE(received.closed) << "a stalled body still open after 10 s";
  EXPECT_EQ(received.bytes, "");
}

TEST_F(Loopback, AcceptingGoesOnOnceDescriptorsAreFreeAgain) {
  base::log::Capture capture("server::service=warn");
  // The clients' descriptors are taken first, while there are plenty; then the process is left only a
  // few, so that the service's accepts run out while the clients connect.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 48; ++i) clients.emplace_back(client_).open(tcp::v4());
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (auto& client : clients) client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  for (int i = 0; i < 1000 && capture.with_message("accept failed").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(capture.with_message("accept failed").size(), 1u) << "one warning, not one per attempt";

  clients.clear();  // the service sees them go and closes its ends
  std::optional<http::status> status;
  for (int i = 0; i < 100 && !status; ++i) {
    try {
      status = fresh_ls_status();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);  // not free yet: this client ran out itself
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, http::status::ok);
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  server::service::raise_open_file_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
