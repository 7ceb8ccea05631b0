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

struct FileQuery {
  std::string path;
  static constexpr std::string_view kName = "FileQuery";
  static constexpr auto fields() { return std::tuple{field("path", &FileQuery::path)}; }
};

struct NewItemBody {
  std::string dir;
  std::string name;
  static constexpr std::string_view kName = "NewItemBody";
  static constexpr auto fields() { return std::tuple{field("dir", &NewItemBody::dir), field("name", &NewItemBody::name)}; }
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::vector<FsEntry>> children;  // directories only

  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

/// The entries below `directory`, `depth` levels deep: dot entries left out, symbolic links listed as
/// files, directories before files and each group in byte order of the names. Unreadable parts are empty.
[[nodiscard]] std::vector<FsEntry> build_dir_tree(const std::filesystem::path& directory, std::uint32_t depth);

/// Compact JSON: [{"name":…,"is_dir":…,"children":[…]}], "children" only for directories.
[[nodiscard]] std::string fs_entries_json(const std::vector<FsEntry>& entries);

/// The path of a new item `name` in `dir` (relative to the project), or nullopt when it must be refused.
[[nodiscard]] std::optional<std::filesystem::path> safe_create_path(std::string_view dir, std::string_view name);

// The checks of the routes, against the current directory as the project. A path is refused when it is
// absolute, holds ".." or NUL, or when what of it exists resolves outside the project or cannot be
// resolved (a dangling link). Parts that do not exist pass: the route's own open or mkdir then fails.

/// GET /file.
[[nodiscard]] bool readable_path(std::string_view path);
/// PUT /file: the file and its directory.
[[nodiscard]] bool writable_path(std::string_view path);
/// POST /new-file and /new-dir: safe_create_path with its directory checked, before the conflict check.
[[nodiscard]] std::optional<std::filesystem::path> new_item_path(std::string_view dir, std::string_view name);

boost::asio::awaitable<Outcome> ls_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> file_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> file_save_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> new_file_handler(AppState state, Request request, std::string param);
boost::asio::awaitable<Outcome> new_dir_handler(AppState state, Request request, std::string param);

}  // namespace server::service
