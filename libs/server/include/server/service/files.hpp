#pragma once

// The project file routes: list the tree, read and save text files, create files and directories, all
// confined to the project directory (the current directory).

#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace server::service {

/// The query of GET /ls: without `dir` (or with it empty) the project is listed; with it, that folder inside
/// the project, as deep as the project is listed.
struct LsQuery {
  std::optional<std::string> dir;
  static constexpr std::string_view kName = "LsQuery";
  static constexpr auto fields() { return std::tuple{field("dir", &LsQuery::dir)}; }
};

struct FileQuery {
  std::string path;
  static constexpr std::string_view kName = "FileQuery";
  static constexpr auto fields() { return std::tuple{field("path", &FileQuery::path)}; }
};

struct NewItemBody {
  std::string dir;
  std::string name;
  static constexpr std::string_view kName = "NewItemBody";
  static constexpr auto fields() {
    return std::tuple{field("dir", &NewItemBody::dir), field("name", &NewItemBody::name)};
  }
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::vector<FsEntry>> children;  // directories only

  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

/// The entries below `directory`, `depth` levels deep: dot entries left out, symbolic links listed as
/// files, directories before files and each group in byte order of the names. Unreadable parts are empty.
[[nodiscard]] std::vector<FsEntry> build_dir_tree(const std::filesystem::path& directory,
                                                  std::uint32_t depth);

/// The version of a file's content that GET /file gives as its ETag and PUT /file takes in If-Match: a
/// strong entity tag, the quoted digest of the bytes.
[[nodiscard]] std::string content_tag(std::string_view content);

/// Whether an If-Match field value (a list of entity tags, or "*") holds `tag` (nullopt: no file), compared
/// strongly: weak tags never match, "*" matches any file there is.
[[nodiscard]] bool if_match_holds(std::string_view field, const std::optional<std::string>& tag);

/// Compact JSON: [{"name":…,"is_dir":…,"children":[…]}], "children" only for directories.
[[nodiscard]] std::string fs_entries_json(const std::vector<FsEntry>& entries);

/// The path of a new item `name` in `dir` (relative to the project), or nullopt when it must be refused.
[[nodiscard]] std::optional<std::filesystem::path> safe_create_path(std::string_view dir,
                                                                    std::string_view name);

// The checks of the routes, against the current directory as the project. A path is refused when it is
// absolute, holds ".." or NUL, or when what of it exists resolves outside the project or cannot be
// resolved (a dangling link). Parts that do not exist pass: the route's own open or mkdir then fails.

/// GET /file.
[[nodiscard]] bool readable_path(std::string_view path);
/// PUT /file: the file and its directory.
[[nodiscard]] bool writable_path(std::string_view path);
/// POST /new-file and /new-dir: safe_create_path with its directory checked, before the conflict check.
[[nodiscard]] std::optional<std::filesystem::path> new_item_path(std::string_view dir, std::string_view name);

/// GET /ls answers the listing; with `dir`, 400 "invalid path" by the path rules, 404 "folder not found",
/// 400 "not a folder" (a symbolic link included). GET /file answers an ETag with the text; PUT /file with
/// If-Match saves only over that version of the file (412 "the file changed since it was read", with the
/// current ETag when there is a file) and answers the saved text's ETag.
boost::asio::awaitable<Outcome> ls_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> file_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> file_save_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> new_file_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> new_dir_handler(AppState state, Request request, std::string param);

}  // namespace server::service
