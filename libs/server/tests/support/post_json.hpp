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

/// POSTs the JSON `body` to `target` of the service on 127.0.0.1:`port` over a connection of its own and
/// reads the answer; with `wait_for_answer` false the client goes away at once and nothing is returned.
inline std::optional<service::Response> post_json(boost::asio::io_context& io, std::uint16_t port,
                                                  const std::string& target, std::string body,
                                                  bool wait_for_answer = true) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  service::Request request(service::http::verb::post, target, 11);
  request.set(boost::beast::http::field::host, "localhost");
  request.set(boost::beast::http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  service::http::write(socket, request);
  if (!wait_for_answer) return std::nullopt;
  boost::beast::flat_buffer buffer;
  service::Response response;
  service::http::read(socket, buffer, response);
  return response;
}

}  // namespace server::testing
