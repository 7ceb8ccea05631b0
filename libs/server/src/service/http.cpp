#include "server/service/http.hpp"

#include "base/text.hpp"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace server::service {
namespace {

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
  if (error != std::errc() || end != digits.data() + digits.size()) return base::fail("invalid digit found in string");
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
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool json = lower == "application/json" ||
                    (lower.starts_with("application/") && lower.ends_with("+json"));
  if (json) return std::nullopt;
  return text_response(request, http::status::unsupported_media_type,
                       "Expected request with `Content-Type: application/json`");
}

Response refuse_body(const Request& request, std::string message) {
  return text_response(request, http::status::bad_request, "Failed to deserialize the JSON body: " + message);
}

}  // namespace detail
}  // namespace server::service
