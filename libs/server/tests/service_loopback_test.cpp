// The service over real loopback sockets: the listener, the connection loop and its limits.

#include "server/service/http.hpp"
#include "server/service/service.hpp"
#include "support/runtime_fixture.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using server::service::Request;
using server::service::Response;
using namespace std::chrono_literals;

// Runs the service in this process on a port the system picks and checks, from the client's end of
// real sockets, what it answers, when it closes and how it copes with short descriptors. SetUp
// writes a front page and starts a listener with default limits. A test that needs other limits
// calls start again, which points port_ at the new listener, so connect must come after it. The
// service runs on the runtime's workers while the tests use blocking socket calls, with a second
// thread where sending and receiving must overlap. Well-formed requests mostly go through
// exchange; raw bytes and receive_until_closed serve where framing or the closing itself is the
// point.
class Loopback : public server::testing::RuntimeTest {
 protected:
  // The order matters: the base sets up before start uses runtime_, and the directory must exist
  // before start, because fs::canonical throws on a path that does not.
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-loopback-").value();
    std::ofstream(dir_->path() / "index.html") << "<h1>front</h1>";
    start({});
  }

  // Serves on a new port with `limits`; the earlier listener stays as it was.
  void start(server::service::ConnectionLimits limits) {
    // Port 0 lets the system choose a free port, so the listeners of one test, or of tests running
    // side by side, do not collide.
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    // The chosen port has to be read here, before the acceptor is moved into serve.
    port_ = acceptor->local_endpoint().port();
    auto state = server::service::AppState::create({}, "tok");
    // Detached: no test waits for serve or sees how it ends. It works on the runtime's threads
    // while the test thread blocks in its own socket calls.
    net::co_spawn(runtime_->workers(),
                  server::service::serve(std::move(*acceptor), state, fs::canonical(dir_->path()), limits),
                  net::detached);
  }

  tcp::socket connect(const char* address = "127.0.0.1") {
    tcp::socket socket(client_);
    socket.connect(tcp::endpoint(net::ip::make_address(address), port_));
    return socket;
  }

  // Sends one request and blocks until its whole response is in; socket errors are thrown. Host is
  // overwritten and prepare_payload sets the length of the body. The read buffer lives for this
  // call alone, so bytes beyond the response would be lost: use it for one request at a time, not
  // for several sent ahead.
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
  // The deadline is fixed once, and each poll gets what remains of it: with 10 s, data after 4 s
  // leaves 6 s for the next wait. A peer that keeps sending small pieces therefore cannot stretch
  // the limit.
  static Received receive_until_closed(tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{socket.native_handle(), POLLIN, 0};
      // The check for a remaining time of zero or less comes first because poll takes a negative
      // timeout as "wait forever". Running out of time and a failing poll both return with
      // `closed` still false.
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return received;
      char chunk[16 * 1024];
      const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Bytes received earlier are kept.
      if (n <= 0) {
        received.closed = true;
        return received;
      }
      received.bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Gives a response only if the bytes hold a complete one. A message that declares 10 body bytes
  // but has 4 leaves the parser unfinished and yields nullopt, as do malformed bytes.
  static std::optional<Response> parse_response(std::string_view bytes) {
    http::response_parser<http::string_body> parser;
    // Without eager the parser would stop after the header, and a response with a body would not
    // be done after the single put.
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) return std::nullopt;
    return parser.release();
  }

  // Connects anew each time, so an answer shows that the service still accepts connections, not
  // just that an old one survived. A failed connect or read throws.
  http::status fresh_ls_status() {
    auto socket = connect();
    return exchange(socket, Request(http::verb::get, "/ls?token=tok", 11)).result();
  }

  // The first status a fresh /ls gets within `limit`, while descriptors are short.
  std::optional<http::status> fresh_ls_status_within(std::chrono::seconds limit) {
    // Stays empty if no attempt got an answer. Any status ends the retries, also an error status,
    // so the caller has to compare it with the one it expects.
    std::optional<http::status> status;
    (void)base::testing::eventually(
        limit,
        [&] {
          try {
            status = fresh_ls_status();
          } catch (const std::exception&) {
            // this client ran out of descriptors itself: not free yet
          }
          return status.has_value();
        },
        50ms);
    return status;
  }

  // Optional because the directory is made in SetUp, not when the fixture is constructed.
  std::optional<base::fs::TempDirGuard> dir_;
  std::uint16_t port_ = 0;
  // Gives the client sockets their context. They use blocking calls alone, so nothing has to run
  // it.
  net::io_context client_;
};

// The refusal for a wrong token leaves the connection open: the same socket then gets the front
// page, which needs no token, and a listing with the right one.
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

std::string gunzip(std::string_view packed) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char chunk[16 * 1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  // Z_OK means there may be more to unpack. The end of the stream gives Z_STREAM_END, and input
  // that stops short gives an error code, so the loop ends in both cases and the check below tells
  // them apart.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left over: with 1,384 of the 16,384 bytes unused, 15,000 are appended.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

TEST_F(Loopback, StaticFilesAreValidatedCachedAndCompressed) {
  std::string script;
  // The 400 lines come to 14,290 bytes and differ only in their number, so they pack well: the
  // check below wants fewer than 3,572 bytes.
  for (int i = 0; i < 400; ++i) script += "export const line" + std::to_string(i) + " = \"some text\";\n";
  std::ofstream(dir_->path() / "app.js") << script;
  auto socket = connect();
  const auto get = [&](std::initializer_list<std::pair<http::field, std::string>> fields) {
    Request request(http::verb::get, "/app.js", 11);
    for (const auto& [field, value] : fields) request.set(field, value);
    return exchange(socket, std::move(request));
  };

  const Response plain = get({});
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain.body(), script);
  EXPECT_EQ(plain[http::field::content_encoding], "");
  EXPECT_EQ(plain[http::field::cache_control], "no-cache");
  const std::string etag(plain[http::field::etag]);
  ASSERT_FALSE(etag.empty());

  // br has the higher weight here and gzip is still the coding expected. The packed answer carries
  // the same ETag as the plain one, so Vary has to tell caches that the body depends on
  // Accept-Encoding.
  const Response packed = get({{http::field::accept_encoding, "br;q=1.0, gzip;q=0.8, *;q=0.1"}});
  EXPECT_EQ(packed.result(), http::status::ok);
  EXPECT_EQ(packed[http::field::content_encoding], "gzip");
  EXPECT_EQ(packed[http::field::vary], "Accept-Encoding");
  EXPECT_EQ(packed[http::field::etag], etag);
  EXPECT_LT(packed.body().size(), script.size() / 4);
  EXPECT_EQ(gunzip(packed.body()), script);
  // A weight of 0 refuses a coding. deflate is accepted by this client but not used either, so the
  // file goes out plain.
  EXPECT_EQ(get({{http::field::accept_encoding, "gzip;q=0, deflate"}})[http::field::content_encoding], "")
      << "a refused coding is not used";

  // If-None-Match may list several validators, and one match anywhere in the list is enough for a
  // 304, which has no body but repeats the ETag.
  const Response unchanged = get({{http::field::if_none_match, "\"other\", " + etag}});
  EXPECT_EQ(unchanged.result(), http::status::not_modified);
  EXPECT_EQ(unchanged.body(), "");
  EXPECT_EQ(unchanged[http::field::etag], etag);
  EXPECT_EQ(get({{http::field::if_none_match, "\"other\""}}).result(), http::status::ok);

  // A changed file has a new validator, so the browser's copy is not taken for it.
  fs::last_write_time(dir_->path() / "app.js", fs::last_write_time(dir_->path() / "app.js") - 1h);
  // Only the modification time has moved, one hour back; content and length are the same. The
  // validator must therefore depend on that time, and an older time has to count as a change just
  // as a newer one does.
  const Response changed = get({{http::field::if_none_match, etag}});
  EXPECT_EQ(changed.result(), http::status::ok);
  EXPECT_NE(changed[http::field::etag], etag);
}

// The limit is inclusive: a body of exactly kBodyLimit bytes is passed on to the route, which
// answers 415, and one byte more gets 413.
TEST_F(Loopback, BodiesAreCappedAtTwoMebibytes) {
  {
    auto socket = connect();
    Request at_limit(http::verb::post, "/export-pdf?token=tok", 11);
    at_limit.body() = std::string(server::service::kBodyLimit, 'x');
    EXPECT_EQ(exchange(socket, std::move(at_limit)).result(), http::status::unsupported_media_type)
        << "reached the route";
  }
  auto socket = connect();
  Request over(http::verb::post, "/export-pdf?token=tok", 11);
  over.body() = std::string(server::service::kBodyLimit + 1, 'x');
  // These are the steps of exchange written out, because exchange throws when its write fails, and
  // here a failed write is acceptable as long as the answer can be read.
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
  // The Host line has no colon, so the header cannot be parsed.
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
  // The listener from SetUp still holds port_, so this bind must fail, and as an error value with
  // the system's text, not as an exception.
  auto second = server::service::bind_loopback(runtime_->workers(), port_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "could not listen on 127.0.0.1:" + std::to_string(port_) +
                                        ": Address already in use (os error 98)");
}

TEST_F(Loopback, OversizedTrailersAreRefusedAndTheServiceGoesOn) {
  // The targets cover the front page and a listing, each with and without the token: the refusal
  // is the same 431 for all four.
  for (const std::string target : {"/", "/?token=tok", "/ls", "/ls?token=tok"}) {
    for (const std::size_t size : {std::size_t{65535}, std::size_t{1} << 20}) {
      SCOPED_TRACE(target + " with a trailer of " + std::to_string(size));
      auto socket = connect();
      // The chunk of size 0 ends an empty body, so X-T is a trailer field and not part of the
      // header that was read before.
      const std::string request = "POST " + target +
                                  " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  "0\r\nX-T: " + std::string(size, 'a') + "\r\n\r\n";
      // The service answers before it has read everything; the write may fail once it has closed.
      std::thread writer([&] {
        boost::system::error_code ignored;
        net::write(socket, net::buffer(request), ignored);
      });
      // Reading has to overlap with the writing: with both on one thread, a large write could
      // block while the answer waits unread. Once the service has closed, the pending write fails
      // and the join returns.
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
    // 200 lines at 50 ms apart last about 10 s, as long as receive_until_closed waits, so the
    // client does not fall silent before the reader gives up.
    for (int i = 0; i < 200 && !done; ++i) {
      boost::system::error_code ec;
      net::write(socket, net::buffer(std::string_view("X-Slow: 1\r\n")), ec);
      if (ec) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  const Received received = receive_until_closed(socket);
  // Set before the join, or the thread could go on through its remaining lines if its writes still
  // succeed.
  done = true;
  trickle.join();
  EXPECT_TRUE(received.closed) << "still open after 10 s of trickling headers";
  EXPECT_EQ(received.bytes, "") << "cut off without an answer";
  EXPECT_EQ(fresh_ls_status(), http::status::ok);
}

TEST_F(Loopback, AKeptAliveConnectionMayIdleUntilItsOwnLimit) {
  // The pause of 600 ms below lies between the two limits: it would break a connection held to 200
  // ms and is well within 1500 ms.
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
    net::write(socket,
               net::buffer(std::string_view(
                   "POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 80\r\n\r\n")));
    // Eight parts of 10 bytes make up the declared 80. They take about 800 ms, far over the limit
    // of 300 ms, but each gap is only about 100 ms, so the limit must apply to the wait for the
    // next part.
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
  // Ten of the 80 declared bytes arrive with the header and nothing follows. The service has to
  // close by itself, and without an answer.
  net::write(socket,
             net::buffer(std::string_view(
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
  // open takes the descriptor without connecting, so the later connect calls need no new one.
  for (int i = 0; i < 48; ++i) clients.emplace_back(client_).open(tcp::v4());
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Client and service share one process and so one limit. If 70 descriptors are open now, the
  // limit becomes 78: those in use stay valid, and about eight remain for the 48 connections to be
  // accepted.
  lowered.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The kernel completes these connections in the listener's queue, so connect can return before
  // the service has accepted, even when it has no descriptor to do so.
  for (auto& client : clients) client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  (void)base::testing::eventually(
      10s, [&] { return !capture.with_message("accept failed").empty(); }, 10ms);
  EXPECT_EQ(capture.with_message("accept failed").size(), 1u) << "one warning, not one per attempt";

  clients.clear();  // the service sees them go and closes its ends
  // Asked while the limit is still lowered, so the answer depends on the descriptors just given
  // back. The status is kept and checked after the limit is restored, since the limit holds for
  // the whole process and later tests.
  const std::optional<http::status> status = fresh_ls_status_within(5s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, http::status::ok);
}

// Requests whose framing or host cannot be trusted: one answer, then the connection closes, so bytes of a
// body that the service did not take for one are never served as a request of their own.
struct FramingCase {
  // Also becomes the name of the test, so it must be unique in the list and made of letters,
  // digits and underscores.
  std::string name;
  std::string request;  // followed on the wire by a second request that must not be answered
  http::status status;
  std::string body;
};
// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class Framing : public Loopback, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, OneAnswerThenClose) {
  auto socket = connect();
  const std::string smuggled = "GET /ls?token=tok HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Both requests go out in one write, so the second may already be in the service's buffer when
  // it answers the first. It is valid and has the right token: if it were served, a second answer
  // would show up.
  net::write(socket, net::buffer(GetParam().request + smuggled));
  const Received received = receive_until_closed(socket);
  EXPECT_TRUE(received.closed);
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  // put returns how many bytes the first response took, which parse_response does not report.
  // Anything after them is a second answer; if the response took them all, substr at the very end
  // gives an empty string.
  const std::size_t used = parser.put(net::buffer(received.bytes), ec);
  ASSERT_TRUE(parser.is_done()) << received.bytes;
  EXPECT_EQ(parser.get().result(), GetParam().status);
  EXPECT_EQ(parser.get().body(), GetParam().body);
  EXPECT_EQ(received.bytes.substr(used), "") << "a second answer";
}

// Ends after the Host line without the blank line, so that each case can add its own headers and
// close the header itself.
const std::string kPost = "POST /new-dir?token=tok HTTP/1.1\r\nHost: localhost\r\n";

// Without chunked as the last coding the end of the body cannot be known, which is a 400. With
// gzip before chunked the end is known but the coding is not supported, hence 501. The last case
// is a valid request: HTTP/1.0 closes after the answer unless asked otherwise, so the second
// request goes unanswered there too.
INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"gzip_alone", kPost + "Transfer-Encoding: gzip\r\n\r\n", http::status::bad_request,
                    "bad Transfer-Encoding"},
        FramingCase{"chunked_then_gzip", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n",
                    http::status::bad_request, "bad Transfer-Encoding"},
        FramingCase{"chunked_twice",
                    kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    http::status::bad_request, "malformed request"},
        FramingCase{"chunked_with_length",
                    kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    http::status::bad_request, "malformed request"},
        FramingCase{"chunked_in_http_1_0",
                    "POST /new-dir?token=tok HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n0\r\n\r\n",
                    http::status::bad_request, "bad Transfer-Encoding"},
        FramingCase{"gzip_then_chunked",
                    kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                    http::status::not_implemented, "transfer coding not supported"},
        FramingCase{"no_host", "GET /ls?token=tok HTTP/1.1\r\n\r\n", http::status::bad_request,
                    "missing or repeated Host header"},
        FramingCase{"two_hosts", "GET /ls?token=tok HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
                    http::status::bad_request, "missing or repeated Host header"},
        FramingCase{"http_1_0_needs_no_host", "GET / HTTP/1.0\r\n\r\n", http::status::ok, "<h1>front</h1>"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Loopback, AClientThatExpectsContinueGetsItBeforeItSendsTheBody) {
  auto socket = connect();
  net::write(socket, net::buffer(std::string_view("POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\n"
                                                  "Expect: 100-continue\r\nContent-Length: 600000\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  // The interim answer is a header alone and gets a parser of its own. The buffer is shared with
  // the final read, because it may already hold bytes that came after the interim answer.
  http::response_parser<http::empty_body> interim;
  http::read_header(socket, buffer, interim);
  EXPECT_EQ(interim.get().result(), http::status::continue_);
  net::write(socket, net::buffer(std::string(600000, 'x')));
  Response response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result(), http::status::unsupported_media_type) << "reached the route";
}

TEST_F(Loopback, ARequestMustArriveWholeWithinItsDeadline) {
  start({.request_timeout = 500ms});
  {
    // Every part in time for the body's own limit, and still cut off: the whole request took too long.
    auto socket = connect();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      net::write(
          socket,
          net::buffer(std::string_view(
              "POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 80\r\n\r\n")));
      // 80 bytes at 100 ms apart would complete the body after about 8 s, within the 10 s the
      // reader waits. Had the service waited for it, an answer would have come; an empty close
      // means that the deadline of 500 ms struck first.
      for (int i = 0; i < 80 && !done; ++i) {
        boost::system::error_code ec;
        net::write(socket, net::buffer(std::string_view("x")), ec);
        if (ec) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    const Received received = receive_until_closed(socket);
    done = true;
    trickle.join();
    EXPECT_TRUE(received.closed) << "a trickled body still open after 10 s";
    EXPECT_EQ(received.bytes, "");
  }
  // A large body at a good rate gets more time than the deadline's start.
  auto socket = connect();
  Request large(http::verb::post, "/export-pdf?token=tok", 11);
  large.body() = std::string(server::service::kBodyLimit, 'x');
  // Writes on its own thread so that the answer can be read meanwhile. It holds `large` by
  // reference, so nothing else may touch the request until the join.
  std::thread slow_writer([&] {
    large.set(http::field::host, "localhost");
    large.prepare_payload();
    http::request_serializer<http::string_body> serializer(large);
    // Caps what one write_some sends at 256 KiB. The serializer remembers its place, so the loop
    // sends the body in portions with a pause after each.
    serializer.limit(256 * 1024);
    boost::system::error_code ec;
    while (!serializer.is_done() && !ec) {
      http::write_some(socket, serializer, ec);
      std::this_thread::sleep_for(50ms);  // about 5 MB/s: well above the minimum rate
    }
  });
  boost::beast::flat_buffer buffer;
  Response response;
  http::read(socket, buffer, response);
  slow_writer.join();
  EXPECT_EQ(response.result(), http::status::unsupported_media_type) << "reached the route";
}

TEST_F(Loopback, TricklingClientsCannotHoldEveryDescriptor) {
  start({.request_timeout = 1s});
  // More clients than the service has descriptors left, each sending its body a byte at a time.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 48; ++i) clients.emplace_back(client_).open(tcp::v4());
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::string head =
      "POST /export-pdf?token=tok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n";
  // Connections the service cannot accept yet wait in the listener's queue, and the kernel takes
  // their header bytes all the same.
  for (auto& client : clients) {
    client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    net::write(client, net::buffer(head));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Each client sends about one byte every 200 ms, so a body of 1000 bytes would take some 200
    // s. In this test descriptors come free by the service's own deadline, not by bodies that end.
    while (!done) {
      for (auto& client : clients) {
        boost::system::error_code ignored;  // cut off by now, most of them
        client.send(net::buffer(std::string_view("x")), 0, ignored);
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The new connection may have to wait behind the trickling ones, so it gets 15 s although the
  // deadline of a request starts at 1 s.
  const std::optional<http::status> status = fresh_ls_status_within(15s);
  done = true;
  // The thread uses the sockets in `clients`, so it has to end before they are destroyed.
  trickle.join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, http::status::ok) << "answered while the trickling clients still send";
}

// The token alone does not let a page of another site in: requests that change something and the
// WebSocket upgrade must name this service as their host and, from a browser, come from its own page.
struct OriginCase {
  std::string name;
  // The method and the target as on the request line; the test adds the HTTP version.
  std::string method_and_target;
  std::string host;    // "{port}" stands for the service's port
  std::string origin;  // empty: none
  http::status status;
};
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.name;
}

class OriginCheck : public Loopback, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginCheck, RefusesWhatDoesNotComeFromTheServicesOwnPage) {
  const OriginCase& c = GetParam();
  const auto with_port = [&](std::string text) {
    // The port is known only once the listener runs, so the cases carry markers. With port 40000,
    // "localhost:{port}" becomes "localhost:40000" and "localhost:{other}" becomes
    // "localhost:40001". Nothing needs to listen on the second, as it appears in header text only.
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;)
      text.replace(at, 6, std::to_string(port_));
    for (std::size_t at; (at = text.find("{other}")) != std::string::npos;)
      text.replace(at, 7, std::to_string(port_ + 1));
    return text;
  };
  std::string request = c.method_and_target + " HTTP/1.1\r\nHost: " + with_port(c.host) + "\r\n";
  if (!c.origin.empty()) request += "Origin: " + with_port(c.origin) + "\r\n";
  // Sends a complete upgrade request, so that a refusal can come from the host or origin and not
  // from a missing handshake header.
  if (c.method_and_target.find("/ws") != std::string::npos)
    request +=
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (c.method_and_target.starts_with("POST") || c.method_and_target.starts_with("PUT"))
    request += "Content-Length: 0\r\n";
  auto socket = connect();
  net::write(socket, net::buffer(request + "\r\n"));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> response;
  // Reads the header alone: after a 101 the connection carries WebSocket frames and no HTTP body.
  http::read_header(socket, buffer, response);
  EXPECT_EQ(response.get().result(), c.status);
}

// An origin must match in scheme, host and port, with nothing after them, and matching the Host
// header is not enough if that names another host. A 415 means that the request passed these
// checks and reached the route. The plain listing is not checked this way, so it succeeds for a
// foreign host and origin. The last case expects 403 although its token is wrong too: the origin
// is judged before the token.
INSTANTIATE_TEST_SUITE_P(
    Requests, OriginCheck,
    ::testing::Values(OriginCase{"upgrade_from_localhost", "GET /ws?token=tok", "localhost:{port}",
                                 "http://localhost:{port}", http::status::switching_protocols},
                      OriginCase{"upgrade_from_127_0_0_1", "GET /ws?token=tok", "127.0.0.1:{port}",
                                 "http://127.0.0.1:{port}", http::status::switching_protocols},
                      OriginCase{"upgrade_from_ipv6_loopback", "GET /ws?token=tok", "[::1]:{port}",
                                 "http://[::1]:{port}", http::status::switching_protocols},
                      OriginCase{"upgrade_without_origin", "GET /ws?token=tok", "LocalHost:{port}", "",
                                 http::status::switching_protocols},
                      OriginCase{"upgrade_from_another_site", "GET /ws?token=tok", "localhost:{port}",
                                 "http://evil.example", http::status::forbidden},
                      OriginCase{"upgrade_for_another_host", "GET /ws?token=tok", "evil.example:{port}", "",
                                 http::status::forbidden},
                      OriginCase{"upgrade_through_a_rebound_name", "GET /ws?token=tok", "evil.example:{port}",
                                 "http://evil.example:{port}", http::status::forbidden},
                      OriginCase{"upgrade_from_another_local_port", "GET /ws?token=tok", "localhost:{port}",
                                 "http://localhost:{other}", http::status::forbidden},
                      OriginCase{"upgrade_for_another_port", "GET /ws?token=tok", "localhost:{other}", "",
                                 http::status::forbidden},
                      OriginCase{"upgrade_from_https", "GET /ws?token=tok", "localhost:{port}",
                                 "https://localhost:{port}", http::status::forbidden},
                      OriginCase{"upgrade_from_an_opaque_origin", "GET /ws?token=tok", "localhost:{port}",
                                 "null", http::status::forbidden},
                      OriginCase{"origin_with_a_path", "GET /ws?token=tok", "localhost:{port}",
                                 "http://localhost:{port}/", http::status::forbidden},
                      OriginCase{"save_from_another_site", "PUT /file?path=a.txt&token=tok",
                                 "localhost:{port}", "http://evil.example", http::status::forbidden},
                      OriginCase{"new_dir_for_another_host", "POST /new-dir?token=tok", "evil.example", "",
                                 http::status::forbidden},
                      OriginCase{"export_from_another_site", "POST /export-pdf?token=tok", "127.0.0.1:{port}",
                                 "http://evil.example", http::status::forbidden},
                      OriginCase{"export_from_the_page", "POST /export-pdf?token=tok", "127.0.0.1:{port}",
                                 "http://127.0.0.1:{port}", http::status::unsupported_media_type},
                      OriginCase{"export_from_a_tool_naming_no_port", "POST /export-pdf?token=tok",
                                 "localhost", "", http::status::unsupported_media_type},
                      OriginCase{"listing_from_another_site", "GET /ls?token=tok", "evil.example",
                                 "http://evil.example", http::status::ok},
                      OriginCase{"another_site_with_a_wrong_token", "POST /new-dir?token=no",
                                 "localhost:{port}", "http://evil.example", http::status::forbidden}),
    [](const auto& info) { return info.param.name; });

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit may not exceed the hard one, so with a hard limit below 64 the setrlimit call
  // would fail.
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  server::service::raise_open_file_limit();
  // Read again from the system, because `limit` still holds the 64 set above.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
