#include "service/static_files.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "server/runtime.hpp"
#include "service/confine.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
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

struct Served {
  http::status status = http::status::not_found;
  std::string location;
  std::string content_type;
  std::string body;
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
  auto job = runtime::run_blocking([assets_dir, target]() -> base::Result<Served> {
    const std::string_view path = target_path(target);
    auto found = path.starts_with('/') ? find_file(assets_dir, path, target_query(target)) : std::nullopt;
    if (!found) return Served{};
    if (!found->redirect.empty())
      return Served{http::status::temporary_redirect, std::move(found->redirect), {}, {}};
    auto data = base::fs::read_regular_file(found->file);
    if (!data) return Served{};
    // The requested name decides the type: a directory serves index.html, a link its target's bytes.
    const fs::path named =
        path.ends_with('/') ? fs::path("index.html") : fs::path(percent_decode(path, false));
    return Served{http::status::ok, {}, std::string(content_type_for(named)), std::move(*data)};
  });
  auto served = co_await std::move(job);
  if (!served) co_return text_response(request, http::status::internal_server_error);
  Response response = body_response(request, served->status, served->content_type, std::move(served->body));
  if (!served->location.empty()) response.set(http::field::location, served->location);
  if (request.method() == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  co_return response;
}

}  // namespace server::service
