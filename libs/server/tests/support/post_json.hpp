#pragma once

#include "server/service/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace server::testing {

/// Sends `body` of `content_type` with `method` to `target` of the service on 127.0.0.1:`port` over a
/// connection of its own and reads the answer; with `wait_for_answer` false the client goes away at once and
/// nothing is returned.
inline std::optional<service::Response> send_request(boost::asio::io_context& io, std::uint16_t port,
                                                     service::http::verb method, const std::string& target,
                                                     std::string body, const std::string& content_type,
                                                     bool wait_for_answer = true) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  service::Request request(method, target, 11);
  request.set(boost::beast::http::field::host, "localhost");
  if (!content_type.empty()) request.set(boost::beast::http::field::content_type, content_type);
  request.body() = std::move(body);
  request.prepare_payload();
  service::http::write(socket, request);
  if (!wait_for_answer) return std::nullopt;
  boost::beast::flat_buffer buffer;
  service::Response response;
  service::http::read(socket, buffer, response);
  return response;
}

/// POSTs the JSON `body`, as send_request does.
inline std::optional<service::Response> post_json(boost::asio::io_context& io, std::uint16_t port,
                                                  const std::string& target, std::string body,
                                                  bool wait_for_answer = true) {
  return send_request(io, port, service::http::verb::post, target, std::move(body), "application/json",
                      wait_for_answer);
}

}  // namespace server::testing
