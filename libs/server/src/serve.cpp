#include "server/serve.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "renderer_core/resources.hpp"
#include "server/config.hpp"
#include "server/service/service.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace server {
namespace {

namespace fs = std::filesystem;

// Prints the error line of a failed start; the exit status.
int fail(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  return 1;
}

base::Result<std::uint32_t> random_u32() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without the system's random source there is no token that would be safe to hand out.
      return base::fail(fmt::format("cannot draw a random token: {}", base::text::os_error_text(errno)));
    }
  }
  return value;
}

// The nearest folder at or above `start` that holds a project file, shown relative to the current folder.
std::optional<std::string> enclosing_project(const fs::path& start) {
  std::error_code ec;
  fs::path folder = fs::absolute(start.empty() ? fs::path(".") : start, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!folder.has_filename()) folder = folder.parent_path();  // "a/b/" and "a/." normalise with a slash
  for (;; folder = folder.parent_path()) {
    if (fs::exists(folder / "tarnivolk.toml", ec)) {
      const fs::path shown = folder.lexically_relative(fs::current_path(ec));
      return base::fs::display(shown.empty() ? folder : shown);
    }
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

// The refusal of a path that is no project folder, with the advice that works for it: the project that a
// file or a subfolder belongs to is opened, and only a folder outside every project is made into one.
std::string not_a_project(const fs::path& directory) {
  const std::string shown = base::fs::display(directory);
  std::error_code ec;
  const bool exists = fs::exists(directory, ec);
  const bool is_folder = fs::is_directory(directory, ec);
  const auto project =
      exists ? enclosing_project(is_folder ? directory : directory.parent_path()) : std::nullopt;
  if (exists && !is_folder) {
    if (project)
      return fmt::format(
          "error: {} is a file, not a project folder \u2014 run `tarnivolk open {}` to open the project that "
          "holds it\n",
          shown, *project);
    return fmt::format(
        "error: {} is a file, not a project folder \u2014 open a folder that holds tarnivolk.toml\n", shown);
  }
  if (project)
    return fmt::format(
        "error: {} does not contain tarnivolk.toml; it lies inside the project {} \u2014 run `tarnivolk open "
        "{}`\n",
        shown, *project, *project);
  return fmt::format("error: {} does not contain tarnivolk.toml \u2014 run `tarnivolk init {}` first\n", shown,
                     shown);
}

}  // namespace

base::Result<std::string> draw_token() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<char, 32> token{};
  for (std::size_t filled = 0; filled < token.size();) {
    TV_TRY_ASSIGN(bits, random_u32());
    const std::uint32_t index = bits >> 26;  // the top 6 bits; 62 and 63 are redrawn, so none is favoured
    if (index < kAlphabet.size()) token[filled++] = kAlphabet[index];
  }
  // Made in its result: g++ 12 takes the move of a string into one for a copy past the string's end.
  return base::Result<std::string>(tl::in_place, token.data(), token.size());
}

std::string generate_token() {
  auto token = draw_token();
  if (!token) throw std::runtime_error(token.error().message);
  return std::move(*token);
}

boost::asio::awaitable<int> run_serve(std::uint16_t port, std::optional<std::string> token,
                                      fs::path directory) {
  const std::string shown = base::fs::display(directory);
  const fs::path project_file = directory / "tarnivolk.toml";
  std::error_code ec;
  const fs::file_status status = fs::status(project_file, ec);
  if (ec || status.type() == fs::file_type::not_found) co_return fail(not_a_project(directory));

  auto config = config::ProjectConfig::load(project_file);
  if (!config)
    co_return fail(fmt::format("error: failed to load tarnivolk.toml: {}\n", config.error().message));

  // A relative font directory lies below the project, as when the service reloads the file.
  renderer_core::resources::GLOBAL->apply_fonts(config::font_directories_in(*config, directory),
                                                config->font_aliases);

  if (::chdir(directory.c_str()) != 0)
    co_return fail(
        fmt::format("error: could not enter directory {}: {}\n", shown, base::text::os_error_text(errno)));

  TV_LOG(base::log::Level::info, "server", "serving project", base::log::field("directory", shown));
  if (!token) {
    auto drawn = draw_token();
    if (!drawn) co_return fail(fmt::format("error: {}\n", drawn.error().message));
    token = std::move(*drawn);
  }
  auto serving = service::start_service(std::move(directory), std::move(*config), port, std::move(*token));
  const base::Status served = co_await std::move(serving);
  co_return fail(fmt::format("error: {}\n",
                             served ? "the listener stopped accepting connections" : served.error().message));
}

}  // namespace server
