#include "service/static_files.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "server/runtime.hpp"
#include "service/confine.hpp"

#include <zlib.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace server::service {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

struct Found {
  fs::path file;         // canonical, under the assets directory
  std::string redirect;  // when not empty: answer 307 to this location instead
};

// The request path as components below the assets directory, or nullopt for a path that is refused:
// one with a NUL byte or a ".." component once decoded (either could step outside the directory).
std::optional<fs::path> relative_path(std::string_view raw_path) {
  const std::string decoded = percent_decode(raw_path, false);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? ""sv : rest.substr(slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= fs::path(std::string(part));
  }
  return relative;
}

std::optional<fs::path> canonical_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !lies_under(canonical, root)) return std::nullopt;
  return canonical;
}

// Blocking: resolves the request to a regular file (or a redirect).
std::optional<Found> find_file(const fs::path& assets_dir, std::string_view raw_path,
                               std::optional<std::string_view> query) {
  auto relative = relative_path(raw_path);
  if (!relative) return std::nullopt;
  auto found = canonical_under(assets_dir / *relative, assets_dir);
  if (!found) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*found, ec)) {
    if (!raw_path.ends_with('/')) {
      // A location that began with two slashes would name a host ("//vendor/" is http://vendor/), and
      // browsers read a backslash as a slash: the empty leading parts go, backslashes stay escaped.
      const std::size_t first = std::min(raw_path.find_first_not_of('/'), raw_path.size());
      std::string location = "/";
      for (const char c : raw_path.substr(first)) {
        if (c == '\\')
          location += "%5C";
        else
          location += c;
      }
      location += "/";
      if (query) location += "?" + std::string(*query);
      return Found{{}, std::move(location)};
    }
    found = canonical_under(*found / "index.html", assets_dir);
    if (!found) return std::nullopt;
  }
  if (!fs::is_regular_file(*found, ec)) return std::nullopt;
  return Found{std::move(*found), {}};
}

// A weak validator from the file's size and modification time: the gzip and the plain body of one file
// are the same content, so they share it. Empty when the file cannot be looked at.
std::string validator_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "W/\"%llx-%llx.%lx\"", static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(info.st_mtim.tv_sec),
                static_cast<long>(info.st_mtim.tv_nsec));
  return text;
}

// If-None-Match holds "*" or a list of entity tags; the comparison is the weak one (the W/ prefix aside).
bool none_match_hits(std::string_view header, std::string_view validator) {
  const auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view tag = base::text::trim(header.substr(0, comma));
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(validator))) return true;
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
  }
  return false;
}

// Whether Accept-Encoding takes gzip: named (or "*") with a weight other than 0 ("q=0", "q=0.000").
bool accepts_gzip(std::string_view header) {
  std::optional<bool> gzip, any;
  for (const auto& [coding, params] : http::ext_list{header}) {
    bool wanted = true;
    for (const auto& [name, value] : params) {
      if (boost::beast::iequals(name, "q"))
        wanted = value.empty() || value.find_first_not_of("0.") != boost::beast::string_view::npos;
    }
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) gzip = wanted;
    if (coding == "*") any = wanted;
  }
  return gzip.value_or(any.value_or(false));
}

// Text compresses well; pictures and fonts are compressed already.
bool worth_compressing(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type == "image/svg+xml" || content_type == "application/wasm";
}

// gzip of `data`, or nullopt when zlib fails or the result would not be smaller.
std::optional<std::string> gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits, plus 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END || out.size() >= data.size()) return std::nullopt;
  return out;
}

// Files above this size are sent as they are: compressing them would hold a worker too long.
constexpr std::size_t kMaxCompressed = 8 * 1024 * 1024;

struct Served {
  http::status status = http::status::not_found;
  std::string location;
  std::string content_type;
  std::string body;
  std::string validator;
  bool gzipped = false;
};

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
  }};
  std::string extension = file.extension().string();
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

boost::asio::awaitable<Response> serve_static(const fs::path& assets_dir, const Request& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response refused = text_response(request, http::status::method_not_allowed);
    refused.set(http::field::allow, "GET, HEAD");
    co_return refused;
  }
  const std::string target(request.target());
  const std::string none_match(request[http::field::if_none_match]);
  const bool gzip_wanted = accepts_gzip(request[http::field::accept_encoding]);
  auto job = runtime::run_blocking([assets_dir, target, none_match, gzip_wanted]() -> base::Result<Served> {
    const std::string_view path = target_path(target);
    auto found = path.starts_with('/') ? find_file(assets_dir, path, target_query(target)) : std::nullopt;
    if (!found) return Served{};
    if (!found->redirect.empty()) {
      Served redirect;
      redirect.status = http::status::temporary_redirect;
      redirect.location = std::move(found->redirect);
      return redirect;
    }
    Served served;
    served.validator = validator_of(found->file);
    if (!served.validator.empty() && !none_match.empty() && none_match_hits(none_match, served.validator)) {
      served.status = http::status::not_modified;
      return served;
    }
    auto data = base::fs::read_regular_file(found->file);
    if (!data) return Served{};
    // A file changed while it was read has no validator: nothing may cache a body of two versions.
    if (validator_of(found->file) != served.validator) served.validator.clear();
    // The requested name decides the type: a directory serves index.html, a link its target's bytes.
    const fs::path named =
        path.ends_with('/') ? fs::path("index.html") : fs::path(percent_decode(path, false));
    served.status = http::status::ok;
    served.content_type = content_type_for(named);
    served.body = std::move(*data);
    if (gzip_wanted && worth_compressing(served.content_type) && served.body.size() <= kMaxCompressed) {
      if (auto packed = gzip(served.body)) {
        served.body = std::move(*packed);
        served.gzipped = true;
      }
    }
    return served;
  });
  auto served = co_await std::move(job);
  if (!served) co_return text_response(request, http::status::internal_server_error);
  if (served->status == http::status::not_modified) {
    Response unchanged = text_response(request, http::status::not_modified);
    unchanged.set(http::field::etag, served->validator);
    unchanged.set(http::field::cache_control, "no-cache");
    unchanged.set(http::field::vary, "Accept-Encoding");
    co_return unchanged;
  }
  Response response = body_response(request, served->status, served->content_type, std::move(served->body));
  if (!served->location.empty()) response.set(http::field::location, served->location);
  if (served->status == http::status::ok) {
    // The page's files change when it is rebuilt: a browser keeps them but asks each time (a 304 is cheap).
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::vary, "Accept-Encoding");
    if (!served->validator.empty()) response.set(http::field::etag, served->validator);
    if (served->gzipped) response.set(http::field::content_encoding, "gzip");
  }
  if (request.method() == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  co_return response;
}

}  // namespace server::service
