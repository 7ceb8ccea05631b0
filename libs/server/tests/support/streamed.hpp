#pragma once

#include "server/service/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <exception>
#include <optional>

namespace server::testing {

/// What a client makes of a response that its handler writes itself.
struct StreamedReply {
  /// The response as read, when it arrived whole (a chunked body is joined; `chunked()` tells).
  std::optional<server::service::Response> response;
  /// The handler left the connection open for another request.
  bool keep_going = false;
};

/// Runs `streamed` on one end of a loopback connection, as the connection loop would, and reads the
/// response at the other end; the handler's end is closed once it returns.
inline StreamedReply read_streamed(const server::service::Streamed& streamed) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = net::ip::tcp;

  net::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();

  StreamedReply reply;
  std::exception_ptr failure;
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        beast::tcp_stream stream(std::move(served));
        auto writing = streamed(stream);
        reply.keep_going = co_await std::move(writing);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
      },
      [&](std::exception_ptr error) {
        if (error) failure = error;
      });
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read(client, buffer, parser, net::as_tuple(net::use_awaitable));
        if (!ec) reply.response = parser.release();
      },
      net::detached);
  context.run();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace server::testing
