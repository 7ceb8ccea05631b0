#pragma once

// The HTTP vocabulary of the web service: requests and responses, the outcome of a handler, and the two
// extractors every route uses, one for query strings and one for JSON bodies. Both fill a request record
// that lists its fields:
//
//   struct FramesQuery {
//     std::uint32_t from = 0, to = 0;
//     float scale = 1.0f;
//     std::optional<std::uint32_t> scene;
//     static constexpr std::string_view kName = "FramesQuery";
//     static constexpr auto fields() {
//       return std::tuple{field("from", &FramesQuery::from), field("to", &FramesQuery::to),
//                         defaulted("scale", &FramesQuery::scale), field("scene", &FramesQuery::scene)};
//     }
//   };
//
// A `field` is required unless its type is std::optional; a `defaulted` field keeps the record's initial
// value when absent. Keys a record does not list are ignored; a listed key given twice is refused.
// Further value types join through an ADL overload `base::json::ReadStatus read_value(base::json::Reader&,
// T&)` for bodies and `base::Status parse_query_value(std::string_view, T&)` for queries.

#include "base/json_reader.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace server::service {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// Request bodies above this many bytes are refused with 413.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
/// The request line, headers and trailers together above this many bytes are refused with 431.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;

/// A handler that takes the connection over once routing is done (WebSocket upgrade, event streams): it
/// gets the stream, holds whatever it needs of the request itself, and the connection ends when it returns.
using Takeover = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream)>;

/// A handler that writes its response itself while it is still being made (a long answer whose parts are
/// sent as they are done): it returns whether the connection may go on to its next request, which it may
/// not once the response was cut short.
using Streamed = std::function<boost::asio::awaitable<bool>(boost::beast::tcp_stream&)>;

/// What a handler produces: a response to write, one the handler writes itself, or a takeover of the
/// connection.
using Outcome = std::variant<Response, Streamed, Takeover>;

/// Reads one request from a connection's bytes as they arrive. The connection loop and the fuzz target both
/// go through it. Its memory stays bounded whatever the peer sends: the headers and trailers share
/// `header_limit`, a chunk-size line may not be longer than that, and the body may not exceed `body_limit`.
/// Trailer fields count against the cap and are then dropped; no handler reads them.
class RequestReader {
 public:
  enum class Status { need_more, complete, refused };

  explicit RequestReader(std::size_t header_limit = kHeaderLimit, std::size_t body_limit = kBodyLimit);

  /// Parses what it can of `bytes`, the connection's unread input, and returns how many of them it used.
  /// The caller keeps the rest and passes it again, followed by what arrives next; once the request is
  /// complete, the rest belongs to the next request.
  std::size_t feed(std::string_view bytes);

  [[nodiscard]] Status status() const { return status_; }
  /// The request line and headers have been read (the body may still be coming).
  [[nodiscard]] bool header_done() const { return parser_.is_header_done(); }
  /// The header asks for "100 Continue" before the client sends its body (HTTP/1.1 only).
  [[nodiscard]] bool expects_continue() const;
  /// The request, once complete.
  [[nodiscard]] Request release() { return parser_.release(); }
  /// Once refused, the answer, which closes the connection: 400 for a malformed request (a
  /// Transfer-Encoding that does not end in chunked among them), 413 for a body above the limit, 431 for
  /// headers and trailers above theirs, 501 for a transfer coding other than chunked.
  [[nodiscard]] Response refusal() const;

 private:
  void refuse(boost::system::error_code error);
  void refuse(http::status status, std::string_view text);
  bool check_framing();
  void finish_trailers();

  http::request_parser<http::string_body> parser_;
  std::size_t header_limit_;
  std::size_t header_bytes_ = 0;            // the request line and headers, as received
  std::vector<const void*> header_fields_;  // sorted; any other field is a trailer
  bool waiting_ = false;                    // the body's last look consumed nothing
  Status status_ = Status::need_more;
  http::status refusal_status_ = http::status::bad_request;
  std::string_view refusal_text_;
};

/// A response with `status`, the request's HTTP version and keep-alive, and `body` as text/plain (no
/// content type when the body is empty).
[[nodiscard]] Response text_response(const Request& request, http::status status, std::string body = {});
/// A response with `body` and the given content type.
[[nodiscard]] Response body_response(const Request& request, http::status status,
                                     std::string_view content_type, std::string body);

/// The part of the request target before the "?", and the part after it (nullopt without a "?").
[[nodiscard]] std::string_view target_path(std::string_view target);
[[nodiscard]] std::optional<std::string_view> target_query(std::string_view target);

/// Percent-decodes `text` (invalid escapes are kept as written); with `plus_is_space` a "+" is a blank.
/// The bytes are returned as decoded, which may be invalid UTF-8 or hold NUL.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

/// The pairs of a form-urlencoded query: split on "&" (empty pieces skipped), then on the first "=";
/// keys and values percent-decoded with "+" as a blank, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// ---- Record descriptions ----------------------------------------------------------------------------------

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  bool required;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// A field that must be present, unless it is a std::optional (absent: nullopt).
template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member, !IsOptional<T>::value};
}

/// A field that keeps the record's initial value when absent.
template <class Record, class T>
constexpr Field<Record, T> defaulted(std::string_view name, T Record::*member) {
  return {name, member, false};
}

// ---- Query values ---------------------------------------------------------------------------------------

[[nodiscard]] base::Status parse_query_value(std::string_view text, std::string& out);
[[nodiscard]] base::Status parse_query_value(std::string_view text, std::uint32_t& out);
[[nodiscard]] base::Status parse_query_value(std::string_view text, std::uint64_t& out);
[[nodiscard]] base::Status parse_query_value(std::string_view text, float& out);
[[nodiscard]] base::Status parse_query_value(std::string_view text, double& out);
[[nodiscard]] base::Status parse_query_value(std::string_view text, bool& out);

template <class T>
[[nodiscard]] base::Status parse_query_value(std::string_view text, std::optional<T>& out) {
  T value{};
  if (auto parsed = parse_query_value(text, value); !parsed) return parsed;
  out = std::move(value);
  return {};
}

// ---- JSON values ----------------------------------------------------------------------------------------

[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, std::string& out);
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, std::uint32_t& out);
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, std::uint64_t& out);
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, double& out);
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, float& out);
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, bool& out);

/// JSON null is an absent value only for optional fields.
template <class T>
[[nodiscard]] base::json::ReadStatus read_value(base::json::Reader& reader, std::optional<T>& out) {
  auto null = reader.null();
  if (!null) return tl::make_unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = read_value(reader, value); !read) return read;
  out = std::move(value);
  return {};
}

// ---- Extractors -----------------------------------------------------------------------------------------

namespace detail {

template <class Record, class Visit>
void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, Record::fields());
}

template <class Record>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(Record::fields())>;
}

// The first listed field that was required and not seen.
template <class Record>
std::optional<std::string_view> missing_required(const std::array<bool, field_count<Record>()>& seen) {
  std::optional<std::string_view> missing;
  std::size_t index = 0;
  for_each_field<Record>([&](const auto& f) {
    if (!missing && f.required && !seen[index]) missing = f.name;
    ++index;
  });
  return missing;
}

// Finds the field named `key` and calls read(field); a field seen before is refused as a duplicate.
// Keys the record does not list pass.
template <class Record, class Status, class Read>
[[nodiscard]] Status take_field(std::string_view key, std::array<bool, field_count<Record>()>& seen,
                                Read&& read) {
  Status status;
  std::size_t index = 0;
  for_each_field<Record>([&](const auto& f) {
    if (status && key == f.name) {
      status = seen[index] ? Status(base::fail(base::json::duplicate_field(f.name))) : Status(read(f));
      seen[index] = true;
    }
    ++index;
  });
  return status;
}

inline tl::unexpected<base::json::ReadError> read_error(std::string message) {
  return tl::make_unexpected(base::json::ReadError(std::move(message), false));
}

}  // namespace detail

/// Fills `Record` from the request's query string, or gives the 400 response the route answers with:
/// "Failed to deserialize query string: duplicate field `token`" (or missing field, or the value's error).
template <class Record>
[[nodiscard]] tl::expected<Record, Response> query(const Request& request) {
  Record record{};
  std::array<bool, detail::field_count<Record>()> seen{};
  auto fail = [&](std::string message) {
    return tl::make_unexpected(text_response(request, http::status::bad_request,
                                             "Failed to deserialize query string: " + std::move(message)));
  };
  const auto pairs = parse_form(target_query(request.target()).value_or(std::string_view{}));
  // No structured binding: clang before 16 cannot capture one in the lambda.
  for (const auto& pair : pairs) {
    auto status = detail::take_field<Record, base::Status>(
        pair.first, seen, [&](const auto& f) { return parse_query_value(pair.second, record.*(f.member)); });
    if (!status) return fail(std::move(status).error().message);
  }
  if (auto missing = detail::missing_required<Record>(seen)) return fail(base::json::missing_field(*missing));
  return record;
}

/// Reads `Record` from JSON text, as an object or as an array of its fields in order; the error carries
/// the reader's message with its position.
template <class Record>
[[nodiscard]] base::Result<Record> read_record(std::string_view text) {
  return base::json::read_text(text, [](base::json::Reader& reader) -> base::json::ReadResult<Record> {
    Record record{};
    std::array<bool, detail::field_count<Record>()> seen{};
    const std::string expected = "struct " + std::string(Record::kName);
    auto on_key = [&](std::string_view key) {
      return detail::take_field<Record, base::json::ReadStatus>(
          key, seen, [&](const auto& f) { return read_value(reader, record.*(f.member)); });
    };
    auto on_end = [&]() -> base::json::ReadStatus {
      if (auto missing = detail::missing_required<Record>(seen))
        return detail::read_error(base::json::missing_field(*missing));
      return {};
    };
    auto on_sequence = [&](base::json::Sequence& sequence) -> base::json::ReadStatus {
      base::json::ReadStatus status;
      std::size_t index = 0;
      detail::for_each_field<Record>([&](const auto& f) {
        if (!status) return;
        auto more = sequence.next();
        if (!more) {
          status = tl::make_unexpected(std::move(more).error());
        } else if (!*more) {
          if (f.required)
            status = detail::read_error(base::json::invalid_length(
                index, expected + " with " + std::to_string(detail::field_count<Record>()) + " elements"));
        } else {
          status = read_value(reader, record.*(f.member));
        }
        ++index;
      });
      return status;
    };
    auto read = reader.record(expected, on_key, on_end, on_sequence);
    if (!read) return tl::make_unexpected(std::move(read).error());
    return record;
  });
}

namespace detail {
[[nodiscard]] std::optional<Response> refuse_content_type(const Request& request);
[[nodiscard]] Response refuse_body(const Request& request, http::status status, std::string message);
}  // namespace detail

/// Fills `Record` from the request's JSON body, or gives the response the route answers with: 415 when
/// the content type is not application/json, 400 "Failed to deserialize the JSON body: {reader's
/// message}" for a body the reader refuses (bad syntax, a duplicate, missing or mistyped field), and
/// `unsupported` with that text for a well-formed body naming a value the route does not know (an unknown
/// variant; 400 too unless the route says otherwise).
template <class Record>
[[nodiscard]] tl::expected<Record, Response> json_body(const Request& request,
                                                       http::status unsupported = http::status::bad_request) {
  if (auto refused = detail::refuse_content_type(request)) return tl::make_unexpected(std::move(*refused));
  auto record = read_record<Record>(request.body());
  if (!record) {
    const http::status status =
        record.error().kind == base::ErrorKind::unsupported ? unsupported : http::status::bad_request;
    return tl::make_unexpected(detail::refuse_body(request, status, std::move(record).error().message));
  }
  return std::move(*record);
}

}  // namespace server::service
