#include "server/service/files.hpp"

#include "base/fs.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "renderer_core/resources.hpp"
#include "server/runtime.hpp"
#include "service/confine.hpp"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace server::service {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

constexpr std::uint32_t kListDepth = 6;
// What the editor opens; a larger file is no text a person edits, and reading it would hold its size in
// memory for each request.
constexpr std::size_t kMaxOpenedBytes = std::size_t{16} << 20;

// The lexical rules, before any file-system access: relative, no ".." component, no NUL byte.
bool path_allowed(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(std::string(path)))
    if (part == "..") return false;
  return true;
}

// False when the part of `path` that exists leaves the project once resolved (a symbolic link pointing
// out), or when an entry of it exists but cannot be resolved: a dangling link would be followed by a write
// and create its target wherever it points.
bool stays_inside(const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::current_path(ec), ec);
  if (ec) return false;
  fs::path probe = path.empty() ? fs::path(".") : path;
  while (true) {
    const fs::path canonical = fs::canonical(probe, ec);
    if (!ec) return lies_under(canonical, root);
    if (fs::exists(fs::symlink_status(probe, ec))) return false;
    if (probe == "." || !probe.has_relative_path()) return false;  // nothing left that could resolve
    probe = probe.has_parent_path() ? probe.parent_path() : fs::path(".");
  }
}

// Saves take turns, so that a conditional save's comparison and its write are one step for every other save
// of the service.
std::mutex& save_turn() {
  static std::mutex turn;
  return turn;
}

// The version of the file at `path` now: nullopt when there is none, "" for a file whose version was never
// given out (too large to open, not a regular file): "*" matches it, no tag does.
std::optional<std::string> current_tag(const fs::path& path) {
  auto read = base::fs::read_file(path, {.max_bytes = kMaxOpenedBytes});
  if (read) return content_tag(*read);
  if (read.error().fault == base::fs::ReadFault::missing) return std::nullopt;
  return std::string();
}

// The If-Match fields of a request joined into one list, or nullopt when it has none.
std::optional<std::string> if_match_field(const Request& request) {
  std::optional<std::string> joined;
  for (auto [at, end] = request.equal_range(http::field::if_match); at != end; ++at)
    joined = joined ? *joined + ", " + std::string(at->value()) : std::string(at->value());
  return joined;
}

Response refuse_path(const Request& request) {
  return text_response(request, http::status::bad_request, "invalid path");
}

// "scenes/pipe is a FIFO, not a regular file": the answer to a read of a file that is never opened.
std::string not_regular_text(std::string_view path, unsigned file_type) {
  std::string_view kind;
  switch (file_type) {
    case S_IFIFO:
      kind = "a FIFO";
      break;
    case S_IFSOCK:
      kind = "a socket";
      break;
    case S_IFCHR:
    case S_IFBLK:
      kind = "a device";
      break;
    default:
      return std::string(path) + " is not a regular file";
  }
  return std::string(path) + " is " + std::string(kind) + ", not a regular file";
}

// An empty new file. A file that appeared since the existence test is emptied: the test and the creation
// are not one step.
base::Status create_empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(base::text::os_error_text(errno));
  if (::close(fd) != 0) return base::fail(base::text::os_error_text(errno));
  return {};
}

// Before the write: the notifications it causes must find the entry. A link saves into the file it names,
// so that file's name is recorded too.
void record_write(const AppState& state, const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec || !path.has_filename() || path.filename() == "." || path.filename() == "..") return;
  const fs::path key = canonical_parent / path.filename();
  const fs::path linked = fs::canonical(key, ec);
  const auto now = std::chrono::steady_clock::now();
  state.recent_writes->with([&](RecentWrites& writes) {
    writes.insert_or_assign(key, now);
    if (!ec && linked != key) writes.insert_or_assign(linked, now);
  });
}

void write_entries(base::json::Writer& writer, const std::vector<FsEntry>& entries) {
  writer.begin_array();
  for (const FsEntry& entry : entries) {
    writer.begin_object().key("name").string(entry.name).key("is_dir").boolean(entry.is_dir);
    if (entry.children) {
      writer.key("children");
      write_entries(writer, *entry.children);
    }
    writer.end_object();
  }
  writer.end_array();
}

net::awaitable<Outcome> create_item(AppState, Request request, bool directory) {
  auto body = json_body<NewItemBody>(request);
  if (!body) co_return std::move(body).error();
  auto target = new_item_path(body->dir, body->name);
  if (!target) co_return refuse_path(request);
  // The entry itself, links not followed: a dangling link counts as existing, so nothing is ever
  // created through it at a place outside the project.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*target, ec)))
    co_return text_response(request, http::status::conflict, "already exists");
  auto job = runtime::run_blocking([target = *target, directory]() -> base::Status {
    if (directory) {
      if (::mkdir(target.c_str(), 0777) != 0) return base::fail(base::text::os_error_text(errno));
      return {};
    }
    return create_empty_file(target);
  });
  auto made = co_await std::move(job);
  if (!made)
    co_return text_response(request, http::status::internal_server_error,
                            "failed to create " + base::fs::display(target->lexically_normal()) + ": " + made.error().message);
  co_return text_response(request, http::status::no_content);
}

}  // namespace

std::vector<FsEntry> build_dir_tree(const fs::path& directory, std::uint32_t depth) {
  std::vector<FsEntry> entries;
  if (depth == 0) return entries;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path raw = it->path().filename();
    std::string name = base::fs::display(raw);
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    FsEntry entry{std::move(name), fs::is_directory(status), std::nullopt};
    if (entry.is_dir) entry.children = build_dir_tree(directory / raw, depth - 1);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
  return entries;
}

std::string content_tag(std::string_view content) {
  // FNV-1a and the size: any edit changes it. Whoever could make two texts collide can write the file anyway.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const unsigned char byte : content) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return fmt::format("\"{:x}-{:016x}\"", content.size(), hash);
}

bool if_match_holds(std::string_view field, const std::optional<std::string>& tag) {
  std::size_t at = 0;
  const auto skip_separators = [&] {
    while (at < field.size() && (field[at] == ' ' || field[at] == '\t' || field[at] == ',')) ++at;
  };
  for (skip_separators(); at < field.size(); skip_separators()) {
    if (field[at] == '*') {
      if (tag) return true;
      ++at;
      continue;
    }
    const bool weak = field.substr(at).starts_with("W/");
    if (weak) at += 2;
    const std::size_t end =
        at < field.size() && field[at] == '"' ? field.find('"', at + 1) : std::string_view::npos;
    if (end == std::string_view::npos) return false;  // not an entity tag: it names no version
    if (!weak && tag && field.substr(at, end + 1 - at) == *tag) return true;
    at = end + 1;
  }
  return false;
}

std::string fs_entries_json(const std::vector<FsEntry>& entries) {
  std::string out;
  base::json::Writer writer(out);
  write_entries(writer, entries);
  return out;
}

std::optional<fs::path> safe_create_path(std::string_view dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos)
    return std::nullopt;
  const fs::path base =
      dir.empty() || dir == "." ? fs::path(".") : fs::path(".") / fs::path(std::string(dir));
  fs::path target = base / fs::path(std::string(name));
  for (const auto& part : target)
    if (part == "..") return std::nullopt;
  return target;
}

bool readable_path(std::string_view path) {
  return path_allowed(path) && stays_inside(fs::path(std::string(path)));
}

bool writable_path(std::string_view path) {
  const fs::path target{std::string(path)};
  return path_allowed(path) && stays_inside(target.parent_path()) && stays_inside(target);
}

std::optional<fs::path> new_item_path(std::string_view dir, std::string_view name) {
  if (!path_allowed(dir)) return std::nullopt;
  auto target = safe_create_path(dir, name);
  if (!target || !stays_inside(target->parent_path())) return std::nullopt;
  return target;
}

net::awaitable<Outcome> ls_handler(AppState, Request request, std::string) {
  auto query = service::query<LsQuery>(request);
  if (!query) co_return std::move(query).error();
  fs::path root = ".";
  if (query->dir && !query->dir->empty()) {
    if (!readable_path(*query->dir)) co_return refuse_path(request);
    root = fs::path(*query->dir);
    // Not through a link: the listing shows a link as a file, and what it names may be anywhere.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (!fs::exists(status)) co_return text_response(request, http::status::not_found, "folder not found");
    if (!fs::is_directory(status))
      co_return text_response(request, http::status::bad_request, "not a folder");
  }
  auto job = runtime::run_blocking(
      [root]() -> base::Result<std::vector<FsEntry>> { return build_dir_tree(root, kListDepth); });
  auto entries = co_await std::move(job);
  co_return body_response(request, http::status::ok, "application/json",
                          fs_entries_json(entries ? *entries : std::vector<FsEntry>{}));
}

net::awaitable<Outcome> file_handler(AppState, Request request, std::string) {
  auto query = service::query<FileQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!readable_path(query->path)) co_return refuse_path(request);
  struct Versioned {
    std::string text;
    std::string tag;
  };
  using Read = tl::expected<Versioned, base::fs::ReadFailure>;
  auto job = runtime::run_blocking([path = fs::path(query->path)]() -> base::Result<Read> {
    return base::fs::read_file(path, {.max_bytes = kMaxOpenedBytes, .utf8 = true}).map([](std::string text) {
      std::string tag = content_tag(text);
      return Versioned{std::move(text), std::move(tag)};
    });
  });
  auto read = co_await std::move(job);
  if (read && *read) {
    Response answer =
        body_response(request, http::status::ok, "text/plain; charset=utf-8", std::move((*read)->text));
    answer.set(http::field::etag, (*read)->tag);
    co_return answer;
  }
  switch (read ? read->error().fault : base::fs::ReadFault::other) {
    case base::fs::ReadFault::missing:
      co_return text_response(request, http::status::not_found, "file not found");
    case base::fs::ReadFault::not_regular:
      co_return text_response(request, http::status::bad_request,
                              not_regular_text(query->path, read->error().file_type));
    case base::fs::ReadFault::too_large:
      co_return text_response(request, http::status::payload_too_large, "file too large (over 16 MiB)");
    case base::fs::ReadFault::not_utf8:
      // The editor takes text only: a picture or any other binary file is the asker's mistake, not ours.
      co_return text_response(request, http::status::unsupported_media_type,
                              query->path + " is not a text file");
    default:
      co_return text_response(request, http::status::internal_server_error, "could not read file");
  }
}

net::awaitable<Outcome> file_save_handler(AppState state, Request request, std::string) {
  auto query = service::query<FileQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!base::text::is_valid_utf8(request.body()))
    co_return text_response(request, http::status::bad_request, "request body is not valid UTF-8");
  if (!writable_path(query->path)) co_return refuse_path(request);
  const fs::path path(query->path);
  struct Saved {
    bool written = false;
    std::optional<std::string> tag;  // written: the new text's; else the file's as it is
  };
  auto job = runtime::run_blocking([state, path, body = std::move(request.body()),
                                    precondition = if_match_field(request)]() -> base::Result<Saved> {
    const std::lock_guard turn(save_turn());
    if (precondition) {
      auto current = current_tag(path);
      if (!if_match_holds(*precondition, current)) return Saved{false, std::move(current)};
    }
    // Only a save that goes ahead is recorded: the watcher announces whatever else changes the file.
    record_write(state, path);
    // A new file beside the old one, renamed over it once flushed: a full disk leaves the old file whole.
    if (auto written = base::fs::write_file_atomic(path, body); !written)
      return base::fail(std::move(written).error().wrap("failed to write " + base::fs::display(path)));
    return Saved{true, content_tag(body)};
  });
  auto saved = co_await std::move(job);
  if (!saved) co_return text_response(request, http::status::internal_server_error, saved.error().message);
  const auto tagged = [&](Response answer) {
    if (saved->tag && !saved->tag->empty()) answer.set(http::field::etag, *saved->tag);
    return answer;
  };
  if (!saved->written)
    co_return tagged(
        text_response(request, http::status::precondition_failed, "the file changed since it was read"));

  if (path.filename() == "tarnivolk.toml") {
    // Reading the file and walking the font directories are file work, off the connection's thread.
    auto reload = runtime::run_blocking([]() -> base::Result<config::ProjectConfig> {
      auto config = config::ProjectConfig::load("tarnivolk.toml");
      if (config)
        renderer_core::resources::GLOBAL->apply_fonts(config::font_directories_in(*config, "."),
                                                      config->font_aliases);
      return config;
    });
    auto config = co_await std::move(reload);
    if (!config)
      co_return tagged(text_response(request, http::status::unprocessable_entity, config.error().message));
    state.config->set(*config);
    state.config_tx.send(std::move(*config));  // no subscriber: nobody to tell
  }
  co_return tagged(text_response(request, http::status::no_content));
}

net::awaitable<Outcome> new_file_handler(AppState state, Request request, std::string) {
  return create_item(std::move(state), std::move(request), false);
}

net::awaitable<Outcome> new_dir_handler(AppState state, Request request, std::string) {
  return create_item(std::move(state), std::move(request), true);
}

}  // namespace server::service
