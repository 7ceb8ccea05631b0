#include "server/service/http.hpp"

#include "base/text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace server::service {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

// Without the optional white space (blanks and tabs) around a field's element.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The texts of the integer and float parsers whose messages query users already know.
template <class Int>
base::Status parse_unsigned(std::string_view text, Int& out) {
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return base::fail("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
  Int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return base::fail("number too large to fit in target type");
  if (error != std::errc() || end != digits.data() + digits.size())
    return base::fail("invalid digit found in string");
  out = value;
  return {};
}

template <class Float>
base::Status parse_float(std::string_view text, Float& out) {
  std::string_view body = !text.empty() && text.front() == '+' ? text.substr(1) : text;
  Float value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (body.empty() || error != std::errc() || end != body.data() + body.size())
    return base::fail("invalid float literal");
  out = value;
  return {};
}

}  // namespace

RequestReader::RequestReader(std::size_t header_limit, std::size_t body_limit) : header_limit_(header_limit) {
  parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  parser_.body_limit(body_limit);
  // The header is parsed on its own first, so that its size is known before any body byte is.
  parser_.eager(false);
}

std::size_t RequestReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  boost::system::error_code ec;
  if (status_ == Status::need_more && !parser_.is_header_done()) {
    // The parser hands over each complete line as it goes and applies its own limit to what it holds
    // back, so the header's size is counted here.
    used = parser_.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    header_bytes_ += used;
    if (ec == http::error::need_more) {
      if (header_bytes_ + (bytes.size() - used) > header_limit_) refuse(http::error::header_limit);
      return used;
    }
    if (!ec && header_bytes_ > header_limit_) ec = http::error::header_limit;
    if (ec) {
      refuse(ec);
      return used;
    }
    // Fields are kept grouped by name, so a trailer may land between header fields: it is told apart by
    // not being one of these.
    if (!check_framing()) return used;
    for (const auto& field : parser_.get().base()) header_fields_.push_back(&field);
    std::sort(header_fields_.begin(), header_fields_.end(), std::less<>());
    parser_.eager(true);
  }
  // The parser holds a chunk-size line or the trailers back until they end, however long: it only ever
  // sees a window of header_limit bytes, so what it waits for cannot grow past that.
  while (status_ == Status::need_more && !parser_.is_done() && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    // Once the parser has seen the last chunk's line ("0\r\n" at least) it expects five bytes or more
    // whenever it is called again (it asserts so); the request's end brings them.
    if (waiting_ && rest.size() < 5 && rest.front() == '0') break;
    const std::string_view window = rest.substr(0, header_limit_);
    const std::size_t taken = parser_.put(boost::asio::buffer(window.data(), window.size()), ec);
    used += taken;
    waiting_ = taken == 0;
    if (ec && ec != http::error::need_more) {
      refuse(ec);
      return used;
    }
    if (taken > 0) continue;
    if (window.size() == rest.size()) break;  // the rest of the line is still to come
    // A full window and no complete element: a line past the last chunk's means a trailer section.
    const std::string_view pending = window.starts_with("\r\n") ? window.substr(2) : window;
    refuse(pending.find("\r\n") == std::string_view::npos ? http::error::bad_chunk
                                                          : http::error::header_limit);
  }
  if (status_ == Status::need_more && parser_.is_done()) finish_trailers();
  return used;
}

bool RequestReader::check_framing() {
  // A body whose length the parser cannot be sure of would leave its bytes to be read as the next
  // request (RFC 9112 6.1 and 6.3): the only transfer coding taken is a single, final "chunked".
  const auto& header = parser_.get().base();
  std::vector<std::string> codings;
  for (const auto& field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    while (true) {
      const std::size_t comma = rest.find(',');
      codings.push_back(ascii_lower(trim_ows(rest.substr(0, std::min(comma, rest.find(';'))))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return true;
  const bool framed = codings.back() == "chunked" &&
                      std::count(codings.begin(), codings.end(), "chunked") == 1 &&
                      std::find(codings.begin(), codings.end(), "") == codings.end() &&
                      header.count(http::field::content_length) == 0 && header.version() == 11;
  if (!framed) {
    refuse(http::status::bad_request, "bad Transfer-Encoding");
    return false;
  }
  if (codings.size() > 1) {
    refuse(http::status::not_implemented, "transfer coding not supported");
    return false;
  }
  return true;
}

bool RequestReader::expects_continue() const {
  if (!parser_.is_header_done()) return false;
  const auto& header = parser_.get().base();
  if (header.version() != 11) return false;  // HTTP/1.0 clients never wait for it
  return ascii_lower(trim_ows(header[http::field::expect])) == "100-continue";
}

void RequestReader::finish_trailers() {
  // Trailer fields are not header fields: none may pass for one.
  auto& fields = parser_.get().base();
  std::size_t trailer_bytes = 0;
  for (auto it = fields.begin(); it != fields.end();) {
    if (std::binary_search(header_fields_.begin(), header_fields_.end(), &*it, std::less<>())) {
      ++it;
      continue;
    }
    trailer_bytes += it->name_string().size() + it->value().size() + 4;
    it = fields.erase(it);
  }
  if (header_bytes_ + trailer_bytes > header_limit_) {
    refuse(http::error::header_limit);
    return;
  }
  status_ = Status::complete;
}

void RequestReader::refuse(boost::system::error_code error) {
  status_ = Status::refused;
  if (error == http::error::header_limit) {
    refusal_status_ = http::status::request_header_fields_too_large;
    refusal_text_ = "request header fields too large";
  } else if (error == http::error::body_limit) {
    refusal_status_ = http::status::payload_too_large;
    refusal_text_ = "request body too large";
  } else {
    refusal_status_ = http::status::bad_request;
    refusal_text_ = "malformed request";
  }
}

void RequestReader::refuse(http::status status, std::string_view text) {
  status_ = Status::refused;
  refusal_status_ = status;
  refusal_text_ = text;
}

Response RequestReader::refusal() const {
  Response response(refusal_status_, 11);
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(refusal_text_);
  response.prepare_payload();
  return response;
}

Response body_response(const Request& request, http::status status, std::string_view content_type,
                       std::string body) {
  Response response(status, request.version());
  response.keep_alive(request.keep_alive());
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response text_response(const Request& request, http::status status, std::string body) {
  const std::string_view type = body.empty() ? std::string_view{} : "text/plain; charset=utf-8";
  return body_response(request, status, type, std::move(body));
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> target_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(base::text::lossy_utf8(percent_decode(key, true)),
                       base::text::lossy_utf8(percent_decode(value, true)));
  }
  return pairs;
}

base::Status parse_query_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return {};
}
base::Status parse_query_value(std::string_view text, std::uint32_t& out) {
  return parse_unsigned(text, out);
}
base::Status parse_query_value(std::string_view text, std::uint64_t& out) {
  return parse_unsigned(text, out);
}
base::Status parse_query_value(std::string_view text, float& out) {
  return parse_float(text, out);
}
base::Status parse_query_value(std::string_view text, double& out) {
  return parse_float(text, out);
}
base::Status parse_query_value(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return base::fail("provided string was not `true` or `false`");
  }
  return {};
}

base::json::ReadStatus read_value(base::json::Reader& reader, std::string& out) {
  return base::json::store(out, reader.string());
}
base::json::ReadStatus read_value(base::json::Reader& reader, std::uint32_t& out) {
  return base::json::store(out, reader.u32());
}
base::json::ReadStatus read_value(base::json::Reader& reader, std::uint64_t& out) {
  return base::json::store(out, reader.u64());
}
base::json::ReadStatus read_value(base::json::Reader& reader, double& out) {
  return base::json::store(out, reader.f64());
}
base::json::ReadStatus read_value(base::json::Reader& reader, float& out) {
  double value = 0;
  if (auto read = base::json::store(value, reader.f64()); !read) return read;
  out = static_cast<float>(value);
  return {};
}
base::json::ReadStatus read_value(base::json::Reader& reader, bool& out) {
  return base::json::store(out, reader.boolean());
}

namespace detail {

std::optional<Response> refuse_content_type(const Request& request) {
  // "application/json", optionally with parameters, or a "+json" type such as application/ld+json.
  std::string_view type = request[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  const std::string lower = ascii_lower(type);
  const bool json =
      lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
  if (json) return std::nullopt;
  return text_response(request, http::status::unsupported_media_type,
                       "Expected request with `Content-Type: application/json`");
}

Response refuse_body(const Request& request, http::status status, std::string message) {
  return text_response(request, status, "Failed to deserialize the JSON body: " + message);
}

}  // namespace detail
}  // namespace server::service
