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
  if (ec || status.type() == fs::file_type::not_found)
    co_return fail(fmt::format(
        "error: {} does not contain tarnivolk.toml \u2014 run `tarnivolk init {}` first\n", shown, shown));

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
