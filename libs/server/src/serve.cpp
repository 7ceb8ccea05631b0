#include "server/serve.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "renderer_core/resources.hpp"
#include "server/config.hpp"
#include "server/exit.hpp"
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

[[noreturn]] void fail(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  exit_process(1);
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without the system's random source there is no token that would be safe to hand out.
      fail(fmt::format("error: cannot draw a random token: {}\n", base::text::os_error_text(errno)));
    }
  }
  return value;
}

}  // namespace

std::string generate_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  while (token.size() < 32) {
    const std::uint32_t index = random_u32() >> 26;  // the top 6 bits; 62 and 63 are redrawn, so none is favoured
    if (index < kAlphabet.size()) token.push_back(kAlphabet[index]);
  }
  return token;
}

boost::asio::awaitable<void> run_serve(std::uint16_t port, std::optional<std::string> token, fs::path directory) {
  const std::string shown = base::text::lossy_utf8(directory.native());
  const fs::path project_file = directory / "tarnivolk.toml";
  std::error_code ec;
  const fs::file_status status = fs::status(project_file, ec);
  if (ec || status.type() == fs::file_type::not_found)
    fail(fmt::format("error: {} does not contain tarnivolk.toml \u2014 run `tarnivolk init {}` first\n", shown, shown));

  auto config = config::ProjectConfig::load(project_file);
  if (!config) fail(fmt::format("error: failed to load tarnivolk.toml: {}\n", config.error().message));

  // Before the directory changes, so relative font directories resolve against the start directory.
  renderer_core::resources::GLOBAL->apply_fonts(config->font_directories, config->font_aliases);

  if (::chdir(directory.c_str()) != 0)
    fail(fmt::format("error: could not enter directory {}: {}\n", shown, base::text::os_error_text(errno)));

  TV_LOG(base::log::Level::info, "server", "serving project", base::log::field("directory", shown));
  std::string final_token = token ? std::move(*token) : generate_token();
  auto serving = service::start_service(std::move(directory), std::move(*config), port, std::move(final_token));
  co_await std::move(serving);
}

}  // namespace server
