// The service over real loopback sockets: the listener, the connection loop and its limits.

#include "support/runtime_fixture.hpp"
#include "server/service/http.hpp"
#include "server/service/service.hpp"

#include "base/fs.hpp"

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
#include <boost/beast/http/write.hpp>

#include <fstream>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using server::service::Request;
using server::service::Response;

class Loopback : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-loopback-").value();
    std::ofstream(dir_->path() / "index.html") << "<h1>front</h1>";
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    auto state = server::service::AppState::create({}, "tok");
    net::co_spawn(runtime_->workers(), server::service::serve(std::move(*acceptor), state, fs::canonical(dir_->path())),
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

}  // namespace
