// The project file routes through the router, in a temporary project that is the current directory.

#include "server/service/files.hpp"
#include "server/service/router.hpp"
#include "server/service/service.hpp"
#include "support/batch_files.hpp"
#include "support/drive.hpp"
#include "support/runtime_fixture.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "renderer_core/resources.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace server::service;

// Checks the HTTP routes that list, read, save and create project files, both by their answers and
// by what is left on disk. The fixture makes a temporary folder with the project in it, which
// becomes the current directory, and beside it a dist folder that serves as a place outside the
// project. A request built by call runs through the router in process, with no socket, while the
// loopback fixture further down serves the same state over TCP. Requests of one test share state_,
// so the recorded writes and the configuration a test inspects come from its own earlier saves.
// Relative paths in the tests resolve against the current directory, so the folders have to be in
// place before anything is written or asked for.
class FileRoutes : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();  // a saved project file reloads its fonts
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-files-").value();
    // The project sits one level down, so that "../x" from inside it lands in the temporary
    // folder, where a test can check that nothing was read or created.
    fs::create_directories(dir_->path() / "project");
    fs::create_directories(dir_->path() / "dist");
    // Taken before the change of directory, as TearDown has to return to it.
    previous_ = fs::current_path();
    fs::current_path(dir_->path() / "project");
    write("tarnivolk.toml", "fps = 24\n");
  }
  void TearDown() override {
    // The current directory belongs to the whole process: without this, the next test would start
    // in this one's folder.
    fs::current_path(previous_);
    RuntimeTest::TearDown();
  }

  // Writes the bytes as given, making missing folders on the way. A bare name such as "a" has an
  // empty parent path, which create_directories would reject, hence the check.
  static void write(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike here; tests that care ask fs::exists as well.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs one request through the router and returns its answer. The token goes on with "?" or "&"
  // as the target needs: "/ls" becomes "/ls?token=t", "/ls?dir=" becomes "/ls?dir=&token=t". The
  // std::get throws if the outcome holds something other than a Response, which fails the test.
  Response call(http::verb method, std::string target, std::string body = {}, bool json = false,
                const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("token=t");
    Request request(method, target, 11);
    if (json) request.set(http::field::content_type, "application/json");
    // insert keeps fields that share a name side by side, where set would replace the earlier one.
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    request.prepare_payload();
    auto outcome = server::testing::drive(route(state_, dir_->path() / "dist", std::move(request)));
    return std::get<Response>(std::move(outcome));
  }

  // Optional because the folder is made in SetUp, not when the fixture is constructed.
  std::optional<base::fs::TempDirGuard> dir_;
  fs::path previous_;
  // The token here has to match the "token=t" that call and the hand-written targets send.
  AppState state_ = AppState::create({}, "t");
};

// Names sort by byte value, so "B" (66) comes before "a" (97), and folders come before files.
// "deep" is level 1 and "6" is level 6, so "6" is listed with no children although it holds "7". A
// link to a folder is listed as a plain entry and not entered.
TEST_F(FileRoutes, ListingHidesDotEntriesSortsDirectoriesFirstAndStopsAtDepthSix) {
  write("a", "");
  write("B", "");
  write("ab", "");
  write(".env", "");
  write("b/.git/config", "");
  write("b/x.tvpy", "");
  fs::create_directories("deep/2/3/4/5/6/7");
  fs::create_directory_symlink("b", "link");
  const Response response = call(http::verb::get, "/ls");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(
      response.body(),
      R"([{"name":"b","is_dir":true,"children":[{"name":"x.tvpy","is_dir":false}]},)"
      R"({"name":"deep","is_dir":true,"children":[{"name":"2","is_dir":true,"children":[{"name":"3","is_dir":true,)"
      R"("children":[{"name":"4","is_dir":true,"children":[{"name":"5","is_dir":true,"children":[)"
      R"({"name":"6","is_dir":true,"children":[]}]}]}]}]}]},)"
      R"({"name":"B","is_dir":false},{"name":"a","is_dir":false},{"name":"ab","is_dir":false},)"
      R"({"name":"link","is_dir":false},{"name":"tarnivolk.toml","is_dir":false}])");
  // Called directly, a folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(build_dir_tree("no-such-dir", 6), std::vector<FsEntry>{});
}

// A folder the listing cuts off is listed on its own, as deep again; whatever the query names stays inside
// the project and is a folder.
TEST_F(FileRoutes, ListingOneFolderGoesOnWhereTheProjectListingStops) {
  // The depth is counted from the folder asked for: below "6", the folder "7" is level 1 and "12"
  // is level 6, so "13" is cut off in its turn.
  fs::create_directories("deep/2/3/4/5/6/7/8/9/10/11/12/13");
  write("deep/2/3/4/5/6/7/seven.tvpy", "");
  write("deep/2/3/4/5/6/.hidden", "");
  write("file.txt", "");
  fs::create_directory_symlink("deep", "link");
  fs::create_directory_symlink(dir_->path() / "dist", "out");
  const Response six = call(http::verb::get, "/ls?dir=deep/2/3/4/5/6");
  EXPECT_EQ(six.result(), http::status::ok);
  EXPECT_EQ(six[http::field::content_type], "application/json");
  EXPECT_EQ(
      six.body(),
      R"([{"name":"7","is_dir":true,"children":[{"name":"8","is_dir":true,"children":[{"name":"9","is_dir":true,)"
      R"("children":[{"name":"10","is_dir":true,"children":[{"name":"11","is_dir":true,"children":[)"
      R"({"name":"12","is_dir":true,"children":[]}]}]}]}]},{"name":"seven.tvpy","is_dir":false}]}])");
  // An empty dir means the project folder itself, the same as no dir at all.
  EXPECT_EQ(call(http::verb::get, "/ls?dir=").body(), call(http::verb::get, "/ls").body());

  // Both links lead to folders, but "out" resolves outside the project and is an invalid path,
  // while "link" stays inside and is merely not a folder, in line with the listing, which shows
  // links without children. The doubled dir is refused while the query is parsed, so it does not
  // matter that neither "a" nor "b" exists.
  const std::vector<std::tuple<std::string, http::status, std::string>> refused{
      {"/ls?dir=../project", http::status::bad_request, "invalid path"},
      {"/ls?dir=/tmp", http::status::bad_request, "invalid path"},
      {"/ls?dir=out", http::status::bad_request, "invalid path"},
      {"/ls?dir=missing", http::status::not_found, "folder not found"},
      {"/ls?dir=file.txt", http::status::bad_request, "not a folder"},
      {"/ls?dir=link", http::status::bad_request, "not a folder"},
      {"/ls?dir=a&dir=b", http::status::bad_request,
       "Failed to deserialize query string: duplicate field `dir`"},
  };
  for (const auto& [target, status, body] : refused) {
    const Response answer = call(http::verb::get, target);
    EXPECT_EQ(answer.result(), status) << target;
    EXPECT_EQ(answer.body(), body) << target;
  }
}

// The version of GET /file: the same text gives the same tag, any change another; PUT /file with If-Match
// saves only over the version named, and a refused save touches nothing and is not taken for the service's
// own.
TEST_F(FileRoutes, SavesOverTheVersionTheyNameOnly) {
  write("scene.tvpy", "first");
  const Response read_first = call(http::verb::get, "/file?path=scene.tvpy");
  const std::string first(read_first[http::field::etag]);
  EXPECT_EQ(first, content_tag("first"));
  // An entity tag is quoted; a size above 2 makes sure there is something between the quotes.
  EXPECT_TRUE(first.starts_with('"') && first.ends_with('"') && first.size() > 2) << first;
  EXPECT_NE(content_tag("first"), content_tag("firsT"));
  // An empty text and one NUL byte must differ, which a tag computed only up to the first NUL
  // would miss.
  EXPECT_NE(content_tag(""), content_tag(std::string(1, '\0')));

  const auto put = [&](std::string body, std::string if_match, std::string path = "scene.tvpy") {
    return call(http::verb::put, "/file?path=" + path, std::move(body), false,
                {{http::field::if_match, if_match}});
  };
  // The answer to a save carries the new version's tag, equal to what a GET then gives, so a
  // client can save again without reading the file back.
  const Response saved = put("second", first);
  EXPECT_EQ(saved.result(), http::status::no_content);
  EXPECT_EQ(saved[http::field::etag], content_tag("second"));
  EXPECT_EQ(call(http::verb::get, "/file?path=scene.tvpy")[http::field::etag], saved[http::field::etag]);
  // Forgets the write of the successful save, so that the check for emptiness below speaks of the
  // refused one alone.
  state_.recent_writes->with([](RecentWrites& writes) { writes.clear(); });

  // The tag still names "first" while the file holds "second". The refusal carries the current
  // tag, so the client learns which version it would be overwriting.
  const Response stale = put("third", first);
  EXPECT_EQ(stale.result(), http::status::precondition_failed);
  EXPECT_EQ(stale.body(), "the file changed since it was read");
  EXPECT_EQ(stale[http::field::etag], content_tag("second"));
  EXPECT_EQ(read("scene.tvpy"), "second");
  EXPECT_TRUE(state_.recent_writes->get().empty())
      << "a refused save must not hide the change that refused it";

  // The current tag in a list, its weak form, "*" (any file there is), and what is no tag at all.
  struct Case {
    std::string path;
    std::function<std::string(const std::string& current)> if_match;
    http::status status;
  };
  // If-Match compares strongly, so a weak tag does not match even with the right value. Dropping
  // the first character leaves a tag without its opening quote. For a file that does not exist,
  // "*" fails, and so does the tag of the empty text: missing is not the same as empty.
  const std::vector<Case> cases{
      {"scene.tvpy", [](const std::string& tag) { return "\"other\", " + tag; }, http::status::no_content},
      {"scene.tvpy", [](const std::string& tag) { return "W/" + tag; }, http::status::precondition_failed},
      {"scene.tvpy", [](const std::string&) { return "*"; }, http::status::no_content},
      {"scene.tvpy", [](const std::string& tag) { return tag.substr(1); }, http::status::precondition_failed},
      {"new.tvpy", [](const std::string&) { return "*"; }, http::status::precondition_failed},
      {"new.tvpy", [](const std::string&) { return content_tag(""); }, http::status::precondition_failed},
  };
  std::string text = "second";
  // The cases run in order on one file, and text follows what it should hold: "second", then
  // "second+" after the first case and "second++" after the third. Only a save that went ahead
  // moves it on, so each case starts from the true current tag.
  for (const auto& c : cases) {
    const std::string if_match = c.if_match(content_tag(text));
    const Response answer = put(text + "+", if_match, c.path);
    EXPECT_EQ(answer.result(), c.status) << c.path << " " << if_match;
    if (answer.result() == http::status::no_content) text += "+";
  }
  EXPECT_EQ(read("scene.tvpy"), text);
  EXPECT_FALSE(fs::exists("new.tvpy"));

  // Two If-Match fields count as one list: the first tag does not match, the second does, and the
  // save goes ahead. This request goes straight to the router, so its target carries the token
  // itself.
  Request two_fields(http::verb::put, "/file?path=scene.tvpy&token=t", 11);
  two_fields.insert(http::field::if_match, "\"x\"");
  two_fields.insert(http::field::if_match, content_tag(text));
  two_fields.body() = "both";
  two_fields.prepare_payload();
  const auto outcome = server::testing::drive(route(state_, dir_->path() / "dist", std::move(two_fields)));
  EXPECT_EQ(std::get<Response>(outcome).result(), http::status::no_content);
  EXPECT_EQ(read("scene.tvpy"), "both");
}

// One row of the table. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct ReadCase {
  std::string name;
  std::string target;
  http::status status;
  std::string body;
};
// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of the type;
// without it a failure would print the row as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class FileReads : public FileRoutes, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FileReads, AnswerAsTheTableSays) {
  write("scenes/scene1.tvpy", "print('hi')\n");
  // Neither 0xFF nor 0xFE can occur in UTF-8, so this is no text whatever the file's name says.
  write("bad.txt", "\xff\xfe");
  // Lands beside the project folder. The file has to exist, so that the refusals for "dot_dot" and
  // "symlink_out" come from where the path leads and not from a missing file.
  write("../secret.txt", "outside");
  fs::create_symlink("../secret.txt", "leak.txt");
  const Response response = call(http::verb::get, GetParam().target);
  EXPECT_EQ(response.result(), GetParam().status);
  EXPECT_EQ(response.body(), GetParam().body);
  if (response.result() == http::status::ok) {
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  }
}

// The targets are decoded before they are judged: "%2F" works as a slash, and "%00" is refused
// although the part before it names a real file. In "dot_dot" the first ".." only returns to the
// project and the second one leaves it.
INSTANTIATE_TEST_SUITE_P(
    Service, FileReads,
    ::testing::Values(
        ReadCase{"text", "/file?path=scenes/scene1.tvpy", http::status::ok, "print('hi')\n"},
        ReadCase{"encoded_path", "/file?path=scenes%2Fscene1.tvpy", http::status::ok, "print('hi')\n"},
        ReadCase{"missing", "/file?path=nope.tvpy", http::status::not_found, "file not found"},
        ReadCase{"directory", "/file?path=scenes", http::status::internal_server_error,
                 "could not read file"},
        ReadCase{"invalid_utf8", "/file?path=bad.txt", http::status::unsupported_media_type,
                 "bad.txt is not a text file"},
        ReadCase{"absolute", "/file?path=/etc/passwd", http::status::bad_request, "invalid path"},
        ReadCase{"dot_dot", "/file?path=scenes/../../secret.txt", http::status::bad_request, "invalid path"},
        ReadCase{"nul", "/file?path=scenes/scene1.tvpy%00", http::status::bad_request, "invalid path"},
        ReadCase{"symlink_out", "/file?path=leak.txt", http::status::bad_request, "invalid path"},
        ReadCase{"no_path", "/file", http::status::bad_request,
                 "Failed to deserialize query string: missing field `path`"}),
    [](const auto& info) { return info.param.name; });

// The editor opens no file larger than it can show; the answer says why, for the page to tell.
TEST_F(FileRoutes, OpeningStopsAt16MiB) {
  // 16 << 20 is 16,777,216 bytes; that size is still served, and one byte more is refused.
  constexpr std::uintmax_t kLimit = std::uintmax_t{16} << 20;
  write("big.txt", "");
  // Growing a file this way fills it with NUL bytes, which are valid UTF-8, so the size is the
  // only thing that can refuse it.
  fs::resize_file("big.txt", kLimit);
  const Response whole = call(http::verb::get, "/file?path=big.txt");
  EXPECT_EQ(whole.result(), http::status::ok);
  EXPECT_EQ(whole.body().size(), kLimit);
  fs::resize_file("big.txt", kLimit + 1);
  const Response refused = call(http::verb::get, "/file?path=big.txt");
  EXPECT_EQ(refused.result(), http::status::payload_too_large);
  EXPECT_EQ(refused.body(), "file too large (over 16 MiB)");
}

// Whatever name the directory takes saves: the temporary file beside it has a short name of its own.
TEST_F(FileRoutes, LongNamesSaveAndLeaveNoTemporaryFile) {
  // 255 bytes is the longest file name Linux file systems commonly take. A temporary name made by
  // lengthening the file's own would have 12 bytes to spare at 243 and none at 255. The five
  // characters of ".tvpy" are taken off the padding to hit the length exactly.
  for (const std::size_t length : {243u, 255u}) {
    const std::string name = std::string(length - 5, 'n') + ".tvpy";
    EXPECT_EQ(call(http::verb::put, "/file?path=" + name, "saved").result(), http::status::no_content)
        << length;
    EXPECT_EQ(read(name), "saved");
    EXPECT_EQ(call(http::verb::get, "/file?path=" + name).body(), "saved");
  }
  EXPECT_EQ(server::testing::names_in(".").size(), 3u) << "the project file and the two saves, nothing else";
}

// The file routes over a real loopback connection, served as `open` serves them.
class FileRoutesOnLoopback : public FileRoutes {
 protected:
  // The base fixture goes first, as the service needs its runtime, state and folders.
  void SetUp() override {
    FileRoutes::SetUp();
    // Port 0 lets the kernel pick a free port, so test processes running side by side do not
    // collide. The number is read back before the acceptor is moved into serve.
    auto acceptor = bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    boost::asio::co_spawn(runtime_->workers(), serve(std::move(*acceptor), state_, dir_->path() / "dist"),
                          boost::asio::detached);
  }

  // A new connection with a GET of `target` sent on it, asking the service to close it
  // once answered.
  base::process::OwnedFd ask(const std::string& target) const { return send("GET " + target, ""); }

  // As ask, for a request line, extra header lines (each ending in CRLF) and a body.
  base::process::OwnedFd send(const std::string& request_line, const std::string& headers,
                              const std::string& body = {}) const {
    base::process::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function that returns
    // a descriptor cannot do.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // "Connection: close" is what lets answer read until the end of the stream. Content-Length is
    // sent for an empty body too, as 0.
    const std::string request = request_line + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                "\r\nConnection: close\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // With MSG_NOSIGNAL a connection the service has already closed shows as a failed send,
    // instead of a SIGPIPE that ends the test process.
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  }

  struct Answer {
    int status = 0;  // 0: none arrived in time
    std::string body;
  };
  // The whole answer on `fd`, waiting at most `patience` for each part: a service that hangs fails the
  // test instead of stalling it.
  static Answer answer(const base::process::OwnedFd& fd, std::chrono::milliseconds patience) {
    std::string text;
    char buffer[4096];
    // The patience starts anew with each read, so it bounds the silence between parts and not the
    // whole answer. The loop ends at the end of the stream, on an error or when the wait runs out.
    for (pollfd ready{fd.get(), POLLIN, 0}; ::poll(&ready, 1, static_cast<int>(patience.count())) > 0;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = text.find("\r\n\r\n");
    // Without a complete head the status stays 0, which matches no expected code. "HTTP/1.1 " is
    // nine characters long, so the three digits of the status start at index 9; the body starts
    // after the four characters of the blank line.
    if (!text.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
    return {std::stoi(text.substr(9, 3)), text.substr(head_end + 4)};
  }

  // In host byte order; send converts it for the socket address.
  std::uint16_t port_ = 0;
};

// The file is a name under scenes and also decides what is made there: "pipe" a FIFO, anything
// else a socket.
struct SpecialCase {
  std::string name;
  std::string file;
  std::string body;
};
void PrintTo(const SpecialCase& c, std::ostream* os) {
  *os << c.name;
}

class SpecialFiles : public FileRoutesOnLoopback, public ::testing::WithParamInterface<SpecialCase> {};

// A file that is not a regular one is refused before it is opened (opening a FIFO waits for a writer): a
// hundred requests for it at once leave the other routes answering meanwhile, and each gets its answer.
TEST_P(SpecialFiles, AreRefusedWithoutHoldingUpTheService) {
  const auto& c = GetParam();
  fs::create_directories("scenes");
  if (c.file == "pipe") {
    ASSERT_EQ(::mkfifo("scenes/pipe", 0600), 0);
  } else {
    // Binding creates the entry in the file system, and it stays there after the descriptor closes
    // at the end of this block. The relative path keeps the address well within the short array
    // sun_path offers.
    const base::process::OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "scenes/sock");
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // All hundred requests are sent before any answer is read, and holding the descriptors keeps
  // their connections open while the listing is asked for.
  std::vector<base::process::OwnedFd> asking;
  for (int i = 0; i < 100; ++i) asking.push_back(ask("/file?token=t&path=scenes/" + c.file));
  const Answer listing = answer(ask("/ls?token=t"), std::chrono::seconds(10));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(R"({"name":")" + c.file + R"(","is_dir":false})"), std::string::npos)
      << listing.body;
  // ASSERT ends the test at the first answer that is missing or wrong, so a service that hangs
  // costs one wait and not a hundred.
  for (const auto& fd : asking) {
    const Answer refused = answer(fd, std::chrono::seconds(10));
    ASSERT_EQ(refused.status, 400);
    ASSERT_EQ(refused.body, c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Service, SpecialFiles,
    ::testing::Values(SpecialCase{"fifo", "pipe", "scenes/pipe is a FIFO, not a regular file"},
                      SpecialCase{"socket", "sock", "scenes/sock is a socket, not a regular file"}),
    [](const auto& info) { return info.param.name; });

// A binary file is refused as the asker's mistake (a 4xx), with the words the page shows.
TEST_F(FileRoutesOnLoopback, ABinaryFileIsRefusedAsNotText) {
  // The explicit length of 16 is needed because the text holds NUL bytes: without it the string
  // would end after the first 8. The opening byte 0x89 cannot start a UTF-8 character.
  write("scenes/picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const Answer refused = answer(ask("/file?token=t&path=scenes/picture.png"), std::chrono::seconds(10));
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "scenes/picture.png is not a text file");
}

// Saves naming one version, sent at once: one goes ahead and the others are refused, whatever their order.
TEST_F(FileRoutesOnLoopback, OfSavesNamingOneVersionOneGoesAhead) {
  write("scene.tvpy", "base");
  // Ends in CRLF because send pastes extra headers into the request as they are.
  const std::string if_match = "If-Match: " + content_tag("base") + "\r\n";
  std::vector<base::process::OwnedFd> saving;
  for (int i = 0; i < 8; ++i)
    saving.push_back(send("PUT /file?token=t&path=scene.tvpy", if_match, "edit " + std::to_string(i)));
  // An answer that never came counts as status 0, so one 204 and seven 412 together prove that all
  // eight were answered. Which edit won is left open, hence the check of the prefix alone.
  std::vector<int> statuses;
  for (const auto& fd : saving) statuses.push_back(answer(fd, std::chrono::seconds(10)).status);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1) << ::testing::PrintToString(statuses);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 412), 7) << ::testing::PrintToString(statuses);
  EXPECT_TRUE(read("scene.tvpy").starts_with("edit "));
}

TEST_F(FileRoutes, SavingWritesRecordsTheWriteAndRefusesWhatLeavesTheProject) {
  write("scenes/s.tvpy", "old");
  EXPECT_EQ(call(http::verb::put, "/file?path=scenes/s.tvpy", "new text").result(), http::status::no_content);
  EXPECT_EQ(read("scenes/s.tvpy"), "new text");
  // Writes are recorded under the resolved path of the folder plus the name, so the test builds
  // the key in the same way.
  const auto writes = state_.recent_writes->get();
  EXPECT_EQ(writes.count(fs::canonical("scenes") / "s.tvpy"), 1u);

  // A save does not create missing folders. The error texts carry the system's error numbers, 2
  // for a missing entry and 21 for a folder.
  const Response missing = call(http::verb::put, "/file?path=nodir/s.tvpy", "x");
  EXPECT_EQ(missing.result(), http::status::internal_server_error);
  EXPECT_EQ(missing.body(), "failed to write nodir/s.tvpy: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists("nodir"));
  const Response folder = call(http::verb::put, "/file?path=scenes", "x");
  EXPECT_EQ(folder.result(), http::status::internal_server_error);
  EXPECT_EQ(folder.body(), "failed to write scenes: Is a directory (os error 21)");

  fs::create_directory_symlink(dir_->path() / "dist", "out");
  EXPECT_EQ(call(http::verb::put, "/file?path=out/x.txt", "x").body(), "invalid path");
  EXPECT_EQ(call(http::verb::put, "/file?path=../x.txt", "x").body(), "invalid path");
  EXPECT_FALSE(fs::exists(dir_->path() / "dist" / "x.txt"));
  // Text that is not UTF-8 is refused on the way in as well, here as a bad request.
  EXPECT_EQ(call(http::verb::put, "/file?path=a.txt", "\xff").result(), http::status::bad_request);

  // A write follows links: one that dangles must not create its target outside.
  fs::create_symlink(dir_->path() / "dist" / "planted", "dangling");
  // A relative link resolves from the folder it lies in: from scenes, "../.." is the temporary
  // folder, so this one points to dist/deep. The third target below uses the same link as a folder
  // on the way.
  fs::create_symlink("../../dist/deep", "scenes/dangling");
  for (const char* target :
       {"/file?path=dangling", "/file?path=scenes/dangling", "/file?path=scenes/dangling/x"})
    EXPECT_EQ(call(http::verb::put, target, "x").body(), "invalid path") << target;
  EXPECT_FALSE(fs::exists(dir_->path() / "dist" / "planted"));
  EXPECT_FALSE(fs::exists(dir_->path() / "dist" / "deep"));
}

TEST_F(FileRoutes, SavingReplacesTheFileKeepingItsBitsAndSavesThroughALinkInside) {
  write("scenes/s.tvpy", "old");
  // 0640 differs from the 0644 a new file gets under the common umask of 022, so a replacement
  // that did not copy the bits would show.
  fs::permissions("scenes/s.tvpy", fs::perms(0640));
  fs::create_symlink("s.tvpy", "scenes/alias.tvpy");
  EXPECT_EQ(call(http::verb::put, "/file?path=scenes/alias.tvpy", "through the link").result(),
            http::status::no_content);
  EXPECT_EQ(read("scenes/s.tvpy"), "through the link");
  EXPECT_TRUE(fs::is_symlink("scenes/alias.tvpy")) << "the link stays a link";
  EXPECT_EQ(fs::status("scenes/s.tvpy").permissions(), fs::perms(0640));
  EXPECT_EQ(server::testing::names_in("scenes"), (std::set<std::string>{"alias.tvpy", "s.tvpy"}));
  // The watcher hears of the file the link names; both names are quiet.
  const auto writes = state_.recent_writes->get();
  // Both the file written and the link used to reach it are recorded.
  EXPECT_EQ(writes.count(fs::canonical("scenes") / "s.tvpy"), 1u);
  EXPECT_EQ(writes.count(fs::canonical("scenes") / "alias.tvpy"), 1u);
}

// A save that cannot be written whole: a full file system (a small tmpfs, where the test may mount one) or
// a file size limit, which takes the same path through the writer.
enum class Full { tmpfs, size_limit };
struct FullCase {
  std::string name;
  Full full;
  std::string file;
};
void PrintTo(const FullCase& c, std::ostream* os) {
  *os << c.name;
}

// Sets up a place where writing 300 KiB must fail partway, by one of two means. The tmpfs case
// needs root and skips itself where mounting is refused; the size limit case works without it.
class FullDiskSave : public FileRoutes, public ::testing::WithParamInterface<FullCase> {
 protected:
  void SetUp() override {
    // A mount namespace of this process's own, made before the runtime's threads so they share it: the
    // mount vanishes with the process whatever happens.
    const bool may_mount = GetParam().full == Full::tmpfs && ::geteuid() == 0 &&
                           ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    FileRoutes::SetUp();
    if (GetParam().full == Full::tmpfs) {
      fs::create_directory("small");
      if (!may_mount || ::mount("tmpfs", "small", "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here; the size limit case takes the same path";
      // Set only once the mount exists, since TearDown unmounts whatever is named here, and made
      // absolute before the current directory moves into it.
      mounted_ = fs::absolute("small");
      fs::current_path(mounted_);
      // The tmpfs is now the project and starts empty, so it needs a project file of its own.
      write("tarnivolk.toml", "fps = 24\n");
      // Of 1024 KiB, the filler takes 700 and the scene below 100. At most 224 KiB remain, too
      // little for a new text of 300 KiB while the old file is kept.
      write("filler", std::string(700 * 1024, 'f'));
    }
    // Written before the limit is set, since its 100 KiB are already over the 64 KiB allowed
    // later.
    write("scenes/s.tvpy", std::string(100 * 1024, 'o'));
  }
  // Also runs after a skipped SetUp, hence the checks of what was really done. The limit is lifted
  // first, and the process leaves the tmpfs before it is detached.
  void TearDown() override {
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    if (!mounted_.empty()) {
      fs::current_path(mounted_.parent_path());
      ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    FileRoutes::TearDown();
  }

  // Lowers only the soft limit, so that the old value can be put back. It holds for the whole
  // process and thus for the runtime's threads, whichever of them does the writing.
  void limit_file_size() {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of ending the process
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit_), 0);
    rlimit limit = previous_limit_;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Set last: previous_limit_ is restored only if the limit was really changed.
    limited_ = true;
  }

  fs::path mounted_;
  bool limited_ = false;
  rlimit previous_limit_{};
};

TEST_P(FullDiskSave, AnswersTheErrorAndKeepsTheOldFileWhole) {
  const auto& c = GetParam();
  const std::string before = read(c.file);
  const std::set<std::string> names = server::testing::names_in(".");
  const std::set<std::string> scene_names = server::testing::names_in("scenes");
  // Subscribed before the save, so that an announcement sent during it would be waiting at the
  // end.
  auto browser = state_.config_tx.subscribe();
  // The text for the project file is valid TOML, a setting and a long comment. Had the failed save
  // been loaded, the frame rate would read 30 instead of 24.
  const std::string body = c.file == "tarnivolk.toml" ? "fps = 30\n#" + std::string(300 * 1024, 'n') + "\n"
                                                      : std::string(300 * 1024, 'n');
  // Comes after the fixture's files and the snapshots, so that only the save meets the limit.
  if (c.full == Full::size_limit) limit_file_size();

  const Response response = call(http::verb::put, "/file?path=" + c.file, body);
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response.body(), "failed to write " + c.file + ": " +
                                 (c.full == Full::tmpfs ? "No space left on device (os error 28)"
                                                        : "File too large (os error 27)"));
  EXPECT_EQ(read(c.file), before) << "the old content stays whole";
  EXPECT_EQ(server::testing::names_in("."), names) << "no temporary file left";
  EXPECT_EQ(server::testing::names_in("scenes"), scene_names) << "no temporary file left";
  EXPECT_EQ(state_.config->get().fps, 24u);
  EXPECT_FALSE(browser.try_recv().has_value());
}

// The project file gets rows of its own because saving it has a further step, the reload, which a
// failed write must not reach.
INSTANTIATE_TEST_SUITE_P(
    Service, FullDiskSave,
    ::testing::Values(FullCase{"scene_on_a_full_tmpfs", Full::tmpfs, "scenes/s.tvpy"},
                      FullCase{"project_file_on_a_full_tmpfs", Full::tmpfs, "tarnivolk.toml"},
                      FullCase{"scene_past_the_size_limit", Full::size_limit, "scenes/s.tvpy"},
                      FullCase{"project_file_past_the_size_limit", Full::size_limit, "tarnivolk.toml"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileRoutes, ReadingThroughALinkOutIsRefusedWhetherOrNotTheFileExists) {
  fs::create_directory_symlink(dir_->path() / "dist", "out");
  write(dir_->path() / "dist" / "there.txt", "outside");
  EXPECT_EQ(call(http::verb::get, "/file?path=out/there.txt").body(), "invalid path");
  EXPECT_EQ(call(http::verb::get, "/file?path=out/missing.txt").body(), "invalid path")
      << "a 404 would tell which files exist outside";
  // Creating follows the same rule: the missing folder lies beyond the link, and the answer does
  // not give away that it is missing.
  EXPECT_EQ(call(http::verb::post, "/new-dir", R"({"dir":"out/missing","name":"x"})", true).body(),
            "invalid path");
}

TEST_F(FileRoutes, SavingTheProjectFileReloadsAndAnnouncesTheConfiguration) {
  auto browser = state_.config_tx.subscribe();
  EXPECT_EQ(call(http::verb::put, "/file?path=tarnivolk.toml", "fps = 30\n").result(),
            http::status::no_content);
  EXPECT_EQ(state_.config->get().fps, 30u);
  // try_recv does not wait, so this also requires the announcement to be sent before the save is
  // answered.
  const auto sent = browser.try_recv();
  // Fatal, because the next line reads the value and would have nothing to read if none came or
  // another kind did.
  ASSERT_TRUE(sent && std::holds_alternative<server::config::ProjectConfig>(*sent));
  EXPECT_EQ(std::get<server::config::ProjectConfig>(*sent).fps, 30u);

  // Saving and loading are separate steps: the broken text is kept on disk for the user to go on
  // editing, the answer reports the parse error, and the running configuration is left alone.
  const Response bad = call(http::verb::put, "/file?path=tarnivolk.toml", "fps = = 1\n");
  EXPECT_EQ(bad.result(), http::status::unprocessable_entity);
  EXPECT_FALSE(bad.body().empty());
  EXPECT_EQ(read("tarnivolk.toml"), "fps = = 1\n") << "the file stays written";
  EXPECT_EQ(state_.config->get().fps, 30u) << "the old configuration stays";
  EXPECT_FALSE(browser.try_recv().has_value());

  // Only there to create the folder, as a save would not. The text saved next is valid, so the 422
  // can come only from the project's own file, still broken from the step above.
  write("sub/x", "");
  EXPECT_EQ(call(http::verb::put, "/file?path=sub/tarnivolk.toml", "fps = 12\n").result(),
            http::status::unprocessable_entity)
      << "a project file in a subdirectory reloads the project's own, which is still bad";
}

TEST_F(FileRoutes, CreatingFilesAndDirectories) {
  EXPECT_EQ(call(http::verb::post, "/new-file", R"({"dir":"","name":"new.tvpy"})", true).result(),
            http::status::no_content);
  EXPECT_TRUE(fs::is_regular_file("new.tvpy"));
  // "" and "." name the same folder, so this asks for the file just made and must not empty or
  // replace it.
  const Response again = call(http::verb::post, "/new-file", R"({"dir":".","name":"new.tvpy"})", true);
  EXPECT_EQ(again.result(), http::status::conflict);
  EXPECT_EQ(again.body(), "already exists");

  EXPECT_EQ(call(http::verb::post, "/new-dir", R"({"dir":"","name":"scenes"})", true).result(),
            http::status::no_content);
  EXPECT_TRUE(fs::is_directory("scenes"));
  // A name has to be a single entry: a slash or ".." in it is refused, even where the result would
  // stay inside the project.
  EXPECT_EQ(call(http::verb::post, "/new-dir", R"({"dir":"scenes","name":"a/b"})", true).body(),
            "invalid path");
  EXPECT_EQ(call(http::verb::post, "/new-dir", R"({"dir":"..","name":"x"})", true).body(), "invalid path");
  EXPECT_EQ(call(http::verb::post, "/new-dir", R"({"dir":"","name":".."})", true).body(), "invalid path");
  EXPECT_EQ(call(http::verb::post, "/new-file", R"({"dir":"/tmp","name":"x"})", true).body(), "invalid path");
  const Response no_parent = call(http::verb::post, "/new-dir", R"({"dir":"missing","name":"x"})", true);
  EXPECT_EQ(no_parent.result(), http::status::internal_server_error);
  EXPECT_EQ(no_parent.body(), "failed to create missing/x: No such file or directory (os error 2)");
  // The body is ten characters long, and column 10 is the closing brace, where the parser finds
  // that name never came.
  EXPECT_EQ(call(http::verb::post, "/new-file", R"({"dir":""})", true).body(),
            "Failed to deserialize the JSON body: missing field `name` at line 1 column 10");

  // fs::exists follows links and reports a dangling one as absent, yet the name is taken. The
  // answer has to be a conflict, and the link's target outside must not appear.
  fs::create_symlink(dir_->path() / "dist" / "planted", "dangling");
  EXPECT_EQ(call(http::verb::post, "/new-file", R"({"dir":"","name":"dangling"})", true).result(),
            http::status::conflict);
  EXPECT_FALSE(fs::exists(dir_->path() / "dist" / "planted")) << "nothing created through the link";
}

}  // namespace
