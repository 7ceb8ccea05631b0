// Raw connection input through the service's request reader, fed the way the connection loop feeds it:
// the first byte picks the size of the pieces the rest arrives in, and whether the limits are the
// service's or small ones the input can reach. Requests follow one another as on a kept-alive
// connection. The reader must never throw, never claim more bytes than it was given, never leave more
// than its header limit unread while it waits, and hand out only requests within its limits.
#include "server/service/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using server::service::RequestReader;

void check_request(server::service::Request request, std::size_t header_limit, std::size_t body_limit) {
  if (request.body().size() > body_limit) __builtin_trap();
  std::size_t header = request.target().size();
  for (const auto& field : request.base()) header += field.name_string().size() + field.value().size();
  if (header > header_limit) __builtin_trap();
}

bool mentions_transfer_encoding(std::string_view input) {
  constexpr std::string_view name = "transfer-encoding";
  return std::search(input.begin(), input.end(), name.begin(), name.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != input.end();
}

// 400 for a malformed request, 413 and 431 for one beyond the limits, and 501 only for a transfer coding
// other than chunked, which needs a Transfer-Encoding field; each closes the connection with a reason.
void check_refusal(const server::service::Response& refusal, std::string_view input) {
  const auto status = refusal.result();
  if (status == http::status::not_implemented) {
    if (!mentions_transfer_encoding(input)) __builtin_trap();
  } else if (status != http::status::bad_request && status != http::status::payload_too_large &&
             status != http::status::request_header_fields_too_large) {
    __builtin_trap();
  }
  if (refusal.keep_alive() || refusal.body().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] & 0x0f);
  const bool small = (data[0] & 0x10) != 0;
  const std::size_t header_limit = small ? 256 : server::service::kHeaderLimit;
  const std::size_t body_limit = small ? 1024 : server::service::kBodyLimit;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto reader = std::make_unique<RequestReader>(header_limit, body_limit);
  std::string unread;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t used = reader->feed(unread);
    if (used > unread.size()) __builtin_trap();
    unread.erase(0, used);
    switch (reader->status()) {
      case RequestReader::Status::refused:
        check_refusal(reader->refusal(), input.substr(0, offset));
        return 0;
      case RequestReader::Status::complete:
        if (used == 0) __builtin_trap();  // a request out of nothing
        check_request(reader->release(), header_limit, body_limit);
        reader = std::make_unique<RequestReader>(header_limit, body_limit);
        if (unread.empty() && offset >= input.size()) return 0;
        break;
      case RequestReader::Status::need_more:
        if (unread.size() > header_limit) __builtin_trap();
        if (offset >= input.size()) return 0;  // the peer is gone mid-request
        unread += input.substr(offset, piece);
        offset += piece;
        break;
    }
  }
}
