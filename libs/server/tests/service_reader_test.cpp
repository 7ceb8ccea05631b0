// The connection's request reader on raw bytes: what it hands on, what it refuses, and what it keeps
// unread, whether the bytes come at once or a few at a time.

#include "server/service/http.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;
using server::service::kHeaderLimit;
using server::service::Request;
using server::service::RequestReader;
using Status = RequestReader::Status;

struct Fed {
  Status status = Status::need_more;
  // Bytes the reader did not consume. After a decision the rest of the input is appended, so a
  // complete request leaves here exactly what followed it.
  std::string unread;
  std::optional<Request> request;
  std::optional<http::status> refusal;
};

// Feeds `input` in pieces of `piece` bytes, as reads from a socket would bring it, until the reader has
// decided or the input is used up.
Fed feed(std::string_view input, std::size_t piece, std::size_t header_limit = kHeaderLimit,
         std::size_t body_limit = server::service::kBodyLimit) {
  RequestReader reader(header_limit, body_limit);
  Fed fed;
  // `piece` must be above zero, or the offset would stand still. An empty input skips the loop and
  // reports need_more.
  for (std::size_t offset = 0; reader.status() == Status::need_more && offset < input.size();
       offset += piece) {
    fed.unread += input.substr(offset, piece);
    // feed() returns how many bytes it took from the front. What it leaves is offered again with
    // the next piece joined on, so a line cut between two reads is seen whole in the end.
    fed.unread.erase(0, reader.feed(fed.unread));
    if (reader.status() == Status::need_more) continue;
    // substr throws when it starts past the end, hence the min: 10 bytes fed with a piece of 1000
    // give a start of 10 and an empty rest.
    fed.unread += input.substr(std::min(input.size(), offset + piece));  // what the reader never saw
  }
  fed.status = reader.status();
  if (fed.status == Status::complete) fed.request = reader.release();
  if (fed.status == Status::refused) fed.refusal = reader.refusal().result();
  return fed;
}

std::string head(std::string_view first_lines, std::size_t total) {
  // Pads with one header field so the request line and headers take exactly `total` bytes.
  const std::string start = std::string(first_lines) + "X-Pad: ";
  // The 4 is the closing "\r\n\r\n". With a request line of 16 bytes, "X-Pad: " brings the start
  // to 23, so a total of 100 gets 73 `p`: 23 + 73 + 4. `total` must be at least start.size() + 4,
  // or the unsigned subtraction wraps.
  return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

// Must stay defined above kTrailerRoom, which takes its size while the globals are initialised in
// file order.
const std::string kChunkedHead = "POST /new-file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string with_trailer(std::size_t value_size) {
  // The trailer field costs value_size + 7 bytes: 3 for the name, 2 for ": " and 2 for its line
  // end. The chunk lines and the last blank line are left out of the sum in kTrailerRoom.
  return kChunkedHead + "2\r\nhi\r\n0\r\nX-T: " + std::string(value_size, 't') + "\r\n\r\n";
}

// The value size that makes headers and a trailer field "X-T" fill the cap exactly.
const std::size_t kTrailerRoom = kHeaderLimit - kChunkedHead.size() - (3 + 4);

struct ReaderCase {
  std::string name;
  std::string input;
  Status status;
  std::optional<http::status> refusal = std::nullopt;
  std::string body = {};
};

// gtest calls this for the parameter in its reports; without it, it would dump the object's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class Reading : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reading, DecidesAlikeWhateverTheReadSizes) {
  const ReaderCase& c = GetParam();
  // Single bytes split each line end and chunk size somewhere; 1000 cuts the long inputs at
  // arbitrary places and equals one whole read for the short ones.
  for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    const Fed fed = feed(c.input, piece);
    ASSERT_EQ(fed.status, c.status);
    EXPECT_EQ(fed.refusal, c.refusal);
    // A refused or unfinished feeding has no request, so the checks below would dereference an
    // empty optional.
    if (c.status != Status::complete) continue;
    EXPECT_EQ(fed.request->body(), c.body);
    EXPECT_EQ(fed.unread, "");
    EXPECT_EQ(fed.request->count("X-T"), 0u) << "a trailer passed for a header field";
  }
}

// The body limit cases end before any excess data: 2097153 is announced without a body, and
// 0x200000 (2097152) bytes are followed by just the size line of a one-byte chunk. An overlong
// chunk line is a bad request, while overlong trailers get the status for header fields. The last
// lambda turns the names into test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, Reading,
    ::testing::Values(
        ReaderCase{"get", "GET /ls?token=t HTTP/1.1\r\nHost: x\r\n\r\n", Status::complete},
        ReaderCase{"content_length", "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Status::complete,
                   std::nullopt, "hello"},
        ReaderCase{"chunked_without_chunks", kChunkedHead + "0\r\n\r\n", Status::complete},
        ReaderCase{"chunked_with_extensions_and_trailers",
                   kChunkedHead +
                       "5;name=val;q=\"x y\"\r\nhello\r\n6\r\n world\r\n0;last\r\nX-T: t\r\nX-T: u\r\n\r\n",
                   Status::complete, std::nullopt, "hello world"},
        ReaderCase{"headers_at_the_cap", head("GET / HTTP/1.1\r\n", kHeaderLimit), Status::complete},
        ReaderCase{"headers_over_the_cap", head("GET / HTTP/1.1\r\n", kHeaderLimit + 1), Status::refused,
                   http::status::request_header_fields_too_large},
        ReaderCase{"headers_and_trailer_at_the_cap", with_trailer(kTrailerRoom), Status::complete,
                   std::nullopt, "hi"},
        ReaderCase{"headers_and_trailer_over_the_cap", with_trailer(kTrailerRoom + 1), Status::refused,
                   http::status::request_header_fields_too_large},
        ReaderCase{"trailer_of_9_kib", with_trailer(9 * 1024), Status::refused,
                   http::status::request_header_fields_too_large},
        ReaderCase{"trailer_of_64_kib", kChunkedHead + "0\r\nX-T: " + std::string(65535, 'a') + "\r\n\r\n",
                   Status::refused, http::status::request_header_fields_too_large},
        ReaderCase{"trailer_of_1_mib_unended", kChunkedHead + "0\r\nX-T: " + std::string(1 << 20, 'a'),
                   Status::refused, http::status::request_header_fields_too_large},
        ReaderCase{"chunk_line_longer_than_the_cap", kChunkedHead + "1;" + std::string(kHeaderLimit, 'e'),
                   Status::refused, http::status::bad_request},
        ReaderCase{"content_length_over_the_body_limit",
                   "POST /f HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", Status::refused,
                   http::status::payload_too_large},
        ReaderCase{"chunks_over_the_body_limit",
                   kChunkedHead + "200000\r\n" + std::string(0x200000, 'b') + "\r\n1\r\n", Status::refused,
                   http::status::payload_too_large},
        ReaderCase{"header_without_colon", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", Status::refused,
                   http::status::bad_request},
        ReaderCase{"chunk_size_not_hex", kChunkedHead + "zz\r\n", Status::refused, http::status::bad_request},
        ReaderCase{"headers_unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", Status::need_more}),
    [](const auto& info) { return info.param.name; });

TEST(RequestReader, LeavesTheNextRequestOfTheConnectionUnread) {
  const std::string first = "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /ls HTTP/1.1\r\nHost: x\r\n\r\n";
  // One read carries both requests, so the reader has to stop after the three body bytes by
  // itself.
  const Fed fed = feed(first + second, first.size() + second.size());
  ASSERT_EQ(fed.status, Status::complete);
  EXPECT_EQ(fed.request->body(), "abc");
  EXPECT_EQ(fed.unread, second);
  const Fed next = feed(fed.unread, fed.unread.size());
  ASSERT_EQ(next.status, Status::complete);
  EXPECT_EQ(next.request->target(), "/ls");
}

TEST(RequestReader, ATrailerNamedLikeAHeaderIsStillATrailer) {
  // Fields are kept grouped by name, so such a trailer sits among the header fields.
  const std::string head = "POST /f HTTP/1.1\r\nX-T: header\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Fed fed = feed(head + "0\r\nX-T: trailer\r\n\r\n", 8);
  ASSERT_EQ(fed.status, Status::complete);
  EXPECT_EQ(fed.request->count("X-T"), 1u);
  EXPECT_EQ((*fed.request)["X-T"], "header");
  EXPECT_EQ((*fed.request)[http::field::transfer_encoding], "chunked");
  // The value alone fills what the head leaves of the cap, so the 7 bytes of name, separator and
  // line end push the sum over it.
  const std::string over = head + "0\r\nX-T: " + std::string(kHeaderLimit - head.size(), 't') + "\r\n\r\n";
  EXPECT_EQ(feed(over, 8).refusal, http::status::request_header_fields_too_large);
}

TEST(RequestReader, KeepsNoMoreThanTheCapUnreadWhileWaiting) {
  // A trailer that never ends, a little at a time: the reader decides before it holds more than the cap.
  RequestReader reader;
  std::string unread;
  std::string input = kChunkedHead + "0\r\nX-T: ";
  // The bound on `i` ends the test if the reader never decides; the check after the loop then
  // fails.
  for (std::size_t i = 0; reader.status() == Status::need_more && i < 4 * kHeaderLimit; ++i) {
    unread += input;
    unread.erase(0, reader.feed(unread));
    // `input` is still the piece just added, so the allowance is the cap plus one read.
    ASSERT_LE(unread.size(), kHeaderLimit + input.size());
    input = std::string(100, 'v');
  }
  EXPECT_EQ(reader.status(), Status::refused);
}

TEST(RequestReader, RefusalClosesTheConnectionWithAText) {
  RequestReader reader;
  (void)reader.feed(with_trailer(9 * 1024));
  ASSERT_EQ(reader.status(), Status::refused);
  const auto refusal = reader.refusal();
  EXPECT_EQ(refusal.result(), http::status::request_header_fields_too_large);
  EXPECT_FALSE(refusal.keep_alive());
  EXPECT_EQ(refusal.body(), "request header fields too large");
  EXPECT_EQ(refusal[http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
