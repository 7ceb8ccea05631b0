// Routing, the token check, the extractors and the static front end, called without sockets.

#include "server/serve.hpp"
#include "server/service/router.hpp"
#include "server/service/service.hpp"
#include "support/drive.hpp"
#include "support/runtime_fixture.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace server::service;

// Space, `&`, `=` and `+` all mean something in a query, so this token passes only if the service
// decodes the value: it is sent as s3cret+token%26%3D%2B.
constexpr std::string_view kToken = "s3cret token&=+";

// Gives each test a folder with the assets in `dist` and a secret.txt beside it, outside the
// assets. get() sends one request through route() and hands back the response.
class Routing : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-routing-").value();
    assets_ = dir_->path() / "dist";
    write(assets_ / "index.html", "<h1>front</h1>");
    write(assets_ / "app.js", "start();");
    write(assets_ / "docs" / "index.html", "<p>docs</p>");
    write(assets_ / "blob.xyz", "bytes");
    write(dir_->path() / "secret.txt", "outside");
    // Both links sit inside the assets but lead out of them: `out` to the parent folder,
    // `leak.txt` straight to the file. StaticFiles expects 404 through either.
    fs::create_directory_symlink(dir_->path(), assets_ / "out");
    fs::create_symlink(dir_->path() / "secret.txt", assets_ / "leak.txt");
    // canonical() fails on a path that does not exist, so this has to follow the writes. From here
    // on the path has no symlinks in it, even if the temporary folder was reached through one.
    assets_ = fs::canonical(assets_);
  }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  Response get(std::string target, http::verb method = http::verb::get, std::string body = {},
               std::string content_type = {}) {
    // 11 is Beast's way to write HTTP/1.1.
    Request request(method, target, 11);
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so the body must be in place first.
    request.prepare_payload();
    auto outcome = server::testing::drive(route(state_, assets_, std::move(request)));
    // The expectation does not stop the test; if the outcome is something other than a Response,
    // the std::get below throws and ends it.
    EXPECT_TRUE(std::holds_alternative<Response>(outcome));
    return std::get<Response>(std::move(outcome));
  }

  // Optional because the folder is made in SetUp, after the fixture object is constructed.
  std::optional<base::fs::TempDirGuard> dir_;
  fs::path assets_;
  // Built anew with the fixture for each test and given no animation, which the "no animation"
  // answers rely on.
  AppState state_ = AppState::create({}, std::string(kToken));
};

struct AuthCase {
  std::string name;
  std::string target;
  http::status status;
  std::string body_part;  // empty: the body must be empty
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one from Routing.
class TokenCheck : public Routing, public ::testing::WithParamInterface<AuthCase> {};

// Without an animation the range route answers 404 "no animation" once the token has passed.
TEST_P(TokenCheck, GuardsEveryRoute) {
  const Response response = get(GetParam().target);
  EXPECT_EQ(response.result(), GetParam().status);
  // Searching for an empty string succeeds in any body, so an expected empty body needs a
  // comparison of its own.
  if (GetParam().body_part.empty())
    EXPECT_EQ(response.body(), "");
  else
    EXPECT_NE(response.body().find(GetParam().body_part), std::string::npos) << response.body();
}

// Both spellings of the space, `+` and %20, and hex digits in either case must decode to the same
// token. Two tokens are a bad request even when both are right. The unknown path carries no token
// and still gets 404 instead of 401: what is not a route falls through to the static files, which
// ask for none.
INSTANTIATE_TEST_SUITE_P(
    Service, TokenCheck,
    ::testing::Values(
        AuthCase{"no_query", "/ls", http::status::unauthorized, ""},
        AuthCase{"empty_token", "/ls?token=", http::status::unauthorized, ""},
        AuthCase{"wrong_token", "/ls?token=guess", http::status::unauthorized, ""},
        AuthCase{"prefix_of_token", "/ls?token=s3cret", http::status::unauthorized, ""},
        AuthCase{"token_in_another_key", "/ls?tok=s3cret+token%26%3D%2B", http::status::unauthorized, ""},
        AuthCase{"percent_and_plus_decoded", "/frames?token=s3cret+token%26%3D%2B&x=1&from=0&to=0",
                 http::status::not_found, "no animation"},
        AuthCase{"percent_space", "/frames?a&token=s3cret%20token%26%3d%2b&from=0&to=0",
                 http::status::not_found, "no animation"},
        AuthCase{"duplicate_token", "/ls?token=s3cret+token%26%3D%2B&token=s3cret+token%26%3D%2B",
                 http::status::bad_request, "Failed to deserialize query string: duplicate field `token`"},
        AuthCase{"parameter_route", "/frame/12?token=s3cret+token%26%3D%2B", http::status::not_found,
                 "no animation"},
        AuthCase{"parameter_route_without_token", "/frame/12", http::status::unauthorized, ""},
        AuthCase{"export_route_without_token", "/export-pdf", http::status::unauthorized, ""},
        AuthCase{"unknown_path_is_static_404", "/nothing/here", http::status::not_found, ""}),
    [](const auto& info) { return info.param.name; });

// The first request has neither a token nor an allowed method. Its 401 shows that the token is
// judged first, so a caller without one does not learn which methods a path takes.
TEST_F(Routing, WrongMethodOnARouteIsRefusedAfterTheTokenCheck) {
  EXPECT_EQ(get("/file", http::verb::delete_).result(), http::status::unauthorized);
  const Response response = get("/file?token=s3cret+token%26%3D%2B", http::verb::delete_);
  EXPECT_EQ(response.result(), http::status::method_not_allowed);
  EXPECT_EQ(response[http::field::allow], "GET, PUT");
}

TEST_F(Routing, EveryLaterRouteIsRegisteredOnce) {
  std::set<std::pair<http::verb, std::string_view>> seen;
  // emplace reports false for a pair already present. One path under two methods counts as two
  // entries, as with GET and PUT on /file.
  for (const Route& r : routes()) EXPECT_TRUE(seen.emplace(r.method, r.path).second) << r.path;
  // Adding or removing a route means changing this number.
  EXPECT_EQ(seen.size(), 15u);
}

// What one target must answer. A 404 here has an empty body and no content type; Beast's
// operator[] reads a missing field as an empty string.
struct StaticCase {
  std::string name;
  std::string target;
  http::status status;
  std::string body;
  std::string content_type;
};

void PrintTo(const StaticCase& c, std::ostream* os) {
  *os << c.name;
}

class StaticFiles : public Routing, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticFiles, ServeOnlyTheAssetsDirectory) {
  const Response response = get(GetParam().target);
  EXPECT_EQ(response.result(), GetParam().status);
  EXPECT_EQ(response.body(), GetParam().body);
  EXPECT_EQ(response[http::field::content_type], GetParam().content_type);
}

// The targets that climb out are chosen so that the file exists: /docs/../../secret.txt goes from
// `docs` past the assets to the real secret.txt. A 404 therefore means refused, not merely absent.
// The encoded forms make sure the check works on the decoded path, and the NUL case that app.js is
// not served for a name cut at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Service, StaticFiles,
    ::testing::Values(
        StaticCase{"root_without_token", "/", http::status::ok, "<h1>front</h1>", "text/html; charset=utf-8"},
        StaticCase{"index_by_name", "/index.html?token=x", http::status::ok, "<h1>front</h1>",
                   "text/html; charset=utf-8"},
        StaticCase{"script", "/app.js", http::status::ok, "start();", "text/javascript; charset=utf-8"},
        StaticCase{"unknown_extension", "/blob.xyz", http::status::ok, "bytes", "application/octet-stream"},
        StaticCase{"directory_index", "/docs/", http::status::ok, "<p>docs</p>", "text/html; charset=utf-8"},
        StaticCase{"encoded_name", "/app%2Ejs", http::status::ok, "start();",
                   "text/javascript; charset=utf-8"},
        StaticCase{"missing", "/missing.css", http::status::not_found, "", ""},
        StaticCase{"no_spa_fallback", "/docs/deeper/page", http::status::not_found, "", ""},
        StaticCase{"dot_dot", "/../secret.txt", http::status::not_found, "", ""},
        StaticCase{"dot_dot_inside", "/docs/../../secret.txt", http::status::not_found, "", ""},
        StaticCase{"encoded_dot_dot", "/%2e%2e/secret.txt", http::status::not_found, "", ""},
        StaticCase{"encoded_slash_dot_dot", "/docs%2F..%2F..%2Fsecret.txt", http::status::not_found, "", ""},
        StaticCase{"nul_byte", "/app.js%00.html", http::status::not_found, "", ""},
        StaticCase{"directory_symlink_out", "/out/secret.txt", http::status::not_found, "", ""},
        StaticCase{"file_symlink_out", "/leak.txt", http::status::not_found, "", ""}),
    [](const auto& info) { return info.param.name; });

// Relative links in the index page resolve against /docs/ only when the browser's address ends in
// the slash. The query is carried over unchanged, and without one no `?` is added.
TEST_F(Routing, DirectoryWithoutSlashRedirectsKeepingTheQuery) {
  const Response response = get("/docs?token=abc&x=1");
  EXPECT_EQ(response.result(), http::status::temporary_redirect);
  EXPECT_EQ(response[http::field::location], "/docs/?token=abc&x=1");
  EXPECT_EQ(get("/docs")[http::field::location], "/docs/");
}

TEST_F(Routing, ARedirectNeverNamesAHost) {
  // "//docs/" would be the host "docs" to a browser, and so would "/\\docs/".
  EXPECT_EQ(get("//docs")[http::field::location], "/docs/");
  // Any run of leading slashes shrinks to one, and the query still follows the added slash.
  EXPECT_EQ(get("///docs?x=1")[http::field::location], "/docs/?x=1");
  // An encoded slash stays encoded: a browser sees a path starting with "/%2F", which is not the
  // "//" that introduces a host.
  EXPECT_EQ(get("/%2Fdocs")[http::field::location], "/%2Fdocs/");
  // On POSIX systems a backslash is an ordinary character in a file name, so this makes a
  // directory whose name starts with one.
  write(assets_ / "\\docs" / "index.html", "<p>odd</p>");
  // Browsers treat a backslash like a slash here, so it has to leave as %5C.
  EXPECT_EQ(get("/\\docs")[http::field::location], "/%5Cdocs/");
  EXPECT_EQ(get("/%5Cdocs/").body(), "<p>odd</p>") << "the location names the same directory";
}

TEST_F(Routing, StaticFilesRefuseWritingMethods) {
  EXPECT_EQ(get("/index.html", http::verb::post).result(), http::status::method_not_allowed);
  const Response head = get("/app.js", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head.body(), "");
  // HEAD reports the length GET would send, the 8 bytes of "start();", although the body is empty.
  EXPECT_EQ(head[http::field::content_length], "8");
}

// ---- Extractors, on records like those of the later routes ------------------------------------------------

struct RangeQuery {
  std::uint32_t from = 0, to = 0;
  float scale = 1.0f;
  // Being an optional makes the field optional in the query; absent, it stays nullopt.
  std::optional<std::uint32_t> scene;
  static constexpr std::string_view kName = "RangeQuery";
  // Tells the extractor which key fills which member. A plain member given with field() is
  // required, while defaulted() keeps the initialiser above when the key is absent. The order
  // decides which missing field is named: "/frames" lacks both and is refused for `from`.
  static constexpr auto fields() {
    return std::tuple{field("from", &RangeQuery::from), field("to", &RangeQuery::to),
                      defaulted("scale", &RangeQuery::scale), field("scene", &RangeQuery::scene)};
  }
};

tl::expected<RangeQuery, Response> range_query(std::string target) {
  return query<RangeQuery>(Request(http::verb::get, target, 11));
}

TEST(QueryExtractor, FillsRequiredOptionalAndDefaultedFields) {
  // %2B7 decodes to "+7", and a leading plus is accepted for a number. Keys the record does not
  // list, here `token` and `extra`, are passed over.
  auto full = range_query("/frames?token=t&from=2&to=%2B7&scale=0.5&scene=1&extra");
  ASSERT_TRUE(full) << full.error().body();
  EXPECT_EQ(full->from, 2u);
  EXPECT_EQ(full->to, 7u);
  EXPECT_EQ(full->scale, 0.5f);
  EXPECT_EQ(full->scene, 1u);
  auto least = range_query("/frames?to=3&from=1");
  ASSERT_TRUE(least);
  EXPECT_EQ(least->scale, 1.0f);
  EXPECT_EQ(least->scene, std::nullopt);
}

TEST(QueryExtractor, RefusesWith400NamingTheField) {
  // 4294967296 is 2^32, one more than a 32-bit field can hold. The messages are compared whole, so
  // a change of wording shows up here.
  const std::pair<std::string, std::string> cases[] = {
      {"/frames?from=1", "missing field `to`"},
      {"/frames", "missing field `from`"},
      {"/frames?from=1&to=2&from=3", "duplicate field `from`"},
      {"/frames?from=x&to=2", "invalid digit found in string"},
      {"/frames?from=&to=2", "cannot parse integer from empty string"},
      {"/frames?from=4294967296&to=2", "number too large to fit in target type"},
      {"/frames?from=-1&to=2", "invalid digit found in string"},
      {"/frames?from=1&to=2&scale=wide", "invalid float literal"},
  };
  for (const auto& [target, message] : cases) {
    auto refused = range_query(target);
    // Has to be an ASSERT: error() below may be read only when the result holds one.
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().result(), http::status::bad_request) << target;
    EXPECT_EQ(refused.error().body(), "Failed to deserialize query string: " + message) << target;
  }
}

TEST(QueryExtractor, DecodesPairsLikeAForm) {
  // The empty pair in "&&" is dropped, a key without `=` gets an empty value, and only the first
  // `=` splits, so "d=e=f" gives "e=f". The byte %ff is not valid UTF-8 and becomes U+FFFD, the
  // bytes EF BF BD; "%zz" is no escape and stays as written.
  EXPECT_EQ(parse_form("a=1&&b=x+y%21&c&d=e=f&%ff=%zz"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", "e=f"}, {"\xEF\xBF\xBD", "%zz"}}));
}

struct NewFileBody {
  std::string path;
  std::uint32_t fps = 24;
  std::optional<bool> debug;
  static constexpr std::string_view kName = "NewFileBody";
  // The order here is also the order in which the elements of a JSON array are read, so moving a
  // field changes what an array body means.
  static constexpr auto fields() {
    return std::tuple{field("path", &NewFileBody::path), defaulted("fps", &NewFileBody::fps),
                      field("debug", &NewFileBody::debug)};
  }
};

tl::expected<NewFileBody, Response> body_of(std::string body, std::string type = "application/json") {
  Request request(http::verb::post, "/new-file", 11);
  // An empty type leaves the header out, to test a request without any Content-Type.
  if (!type.empty()) request.set(http::field::content_type, type);
  request.body() = std::move(body);
  return json_body<NewFileBody>(request);
}

TEST(JsonBodyExtractor, ReadsObjectsAndArraysOfFields) {
  // The unknown key `other` is skipped together with its nested value, and a parameter after the
  // media type does no harm.
  auto object =
      body_of(R"({"debug":true,"path":"a.tvpy","other":[1,{}]})", "application/json; charset=utf-8");
  ASSERT_TRUE(object) << object.error().body();
  EXPECT_EQ(object->path, "a.tvpy");
  EXPECT_EQ(object->fps, 24u);
  EXPECT_EQ(object->debug, true);
  // Array elements go by position: the first to `path`, the second to `fps`. The array ends before
  // `debug`, which is optional and stays nullopt.
  auto array = body_of(R"(["b.tvpy", 30])");
  ASSERT_TRUE(array) << array.error().body();
  EXPECT_EQ(array->path, "b.tvpy");
  EXPECT_EQ(array->fps, 30u);
  EXPECT_EQ(array->debug, std::nullopt);
}

TEST(JsonBodyExtractor, RefusesWithTheReadersMessage) {
  // Columns count from 1 and point at the last byte the reader took. In the first case the second
  // "path" spans columns 13 to 18, so the duplicate is reported at its closing quote; in the
  // second the missing field is noticed at the brace in column 9.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"fps":1})", "missing field `path` at line 1 column 9"},
      {R"({"path":3})", "invalid type: integer `3`, expected a string at line 1 column 9"},
      {R"({"path":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& [body, message] : cases) {
    auto refused = body_of(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().result(), http::status::bad_request) << body;
    EXPECT_EQ(refused.error().body(), "Failed to deserialize the JSON body: " + message) << body;
  }
  // The body is valid, so the refusal can come only from the content type.
  auto untyped = body_of(R"({"path":"a"})", "text/plain");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().result(), http::status::unsupported_media_type);
  EXPECT_FALSE(body_of(R"({"path":"a"})", ""));
}

// ---- Token, banner ----------------------------------------------------------------------------------------

TEST(Token, ComparisonNeedsEveryByteAndTheLength) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("abcd", "abc"));
  EXPECT_FALSE(token_matches("", "abc"));
  // The explicit length keeps the zero byte in the view; a comparison that stopped at it would
  // wrongly match.
  EXPECT_FALSE(token_matches(std::string_view("ab\0", 3), "ab"));
}

TEST(Token, DrawnTokensAreThirtyTwoLettersAndDigitsAndDiffer) {
  const std::string a = server::generate_token(), b = server::generate_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::set<char> used;
  for (int i = 0; i < 200; ++i)
    for (char c : server::generate_token()) {
      // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
      used.insert(c);
    }
  // 62 is 26 capitals, 26 small letters and 10 digits. With 200 tokens of 32 characters and an
  // even draw, the chance that one is left out is negligible.
  EXPECT_EQ(used.size(), 62u) << "6400 draws reach every character";
}

TEST(Banner, Bytes) {
  // The escapes are terminal codes: 1 is bold, 95, 94 and 90 are bright magenta, bright blue and
  // grey, 0 resets. The address is cut at the `?` so that the token part is shown in grey; the
  // spaces count too.
  EXPECT_EQ(banner_text(3000, "Ab3"),
            "\n"
            "  \x1b[1m\x1b[95mTarni\x1b[0m\n"
            "  \x1b[1m\x1b[94m   volk\x1b[0m\n"
            "\n"
            "  \x1b[1m       http://localhost:3000/\x1b[0m\x1b[90m?token=Ab3\x1b[0m\n"
            "\n");
}

}  // namespace
