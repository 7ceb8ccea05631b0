#include "server/config.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <toml.hpp>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

namespace server::config {
namespace {

using Value = toml::value;

// The reader's tables are unordered; document order comes from the values' positions.
bool before(const Value& a, const Value& b) {
  const auto la = a.location();
  const auto lb = b.location();
  return std::pair(la.line(), la.column()) < std::pair(lb.line(), lb.column());
}

std::vector<std::pair<std::string, const Value*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<std::string, const Value*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(key, &value);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return before(*a.second, *b.second); });
  return entries;
}

// In the reader's own format: the position, the offending line with the value marked, then the reason.
base::Error value_error(std::string_view kind, std::string_view key, const Value& value,
                        std::string_view reason) {
  const auto location = value.location();
  return base::Error{toml::format_error(fmt::format("[error] {} for \"{}\" at line {}, column {}", kind, key,
                                                    location.line(), location.column()),
                                        value, std::string(reason))};
}

base::Error type_error(std::string_view key, const Value& value, std::string_view expected) {
  return value_error("invalid type", key, value,
                     fmt::format("expected {}, found {}", expected, fmt::streamed(value.type())));
}

base::Status read_fps(const Value& value, ProjectConfig& config) {
  constexpr std::int64_t max = std::numeric_limits<std::uint32_t>::max();
  if (!value.is_integer()) return tl::make_unexpected(type_error("fps", value, "an integer"));
  // The reader saturates integers beyond 64 bits, which lands outside this range all the same.
  const std::int64_t fps = value.as_integer();
  if (fps < 0 || fps > max)
    return tl::make_unexpected(
        value_error("invalid value", "fps", value, "expected an integer from 0 to 4294967295"));
  config.fps = static_cast<std::uint32_t>(fps);
  return {};
}

base::Status read_prologue(const Value& value, ProjectConfig& config) {
  if (!value.is_string()) return tl::make_unexpected(type_error("prologue", value, "a string"));
  config.prologue = value.as_string().str;
  return {};
}

base::Status read_font_directories(const Value& value, ProjectConfig& config) {
  if (!value.is_array())
    return tl::make_unexpected(type_error("font_directories", value, "an array of strings"));
  const auto& items = value.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string())
      return tl::make_unexpected(type_error(fmt::format("font_directories[{}]", i), items[i], "a string"));
    config.font_directories.push_back(items[i].as_string().str);
  }
  return {};
}

base::Status read_font_aliases(const Value& value, ProjectConfig& config) {
  if (!value.is_table()) return tl::make_unexpected(type_error("font-aliases", value, "a table of strings"));
  for (const auto& [generic, family] : in_document_order(value.as_table())) {
    if (!family->is_string())
      return tl::make_unexpected(type_error(fmt::format("font-aliases.{}", generic), *family, "a string"));
    config.font_aliases.emplace(generic, family->as_string().str);
  }
  return {};
}

base::Result<ProjectConfig> read_document(const Value& document) {
  ProjectConfig config;
  for (const auto& [key, value] : in_document_order(document.as_table())) {
    if (key == "fps") {
      TV_TRY_STATUS(read_fps(*value, config));
    } else if (key == "prologue") {
      TV_TRY_STATUS(read_prologue(*value, config));
    } else if (key == "font_directories") {
      TV_TRY_STATUS(read_font_directories(*value, config));
    } else if (key == "font-aliases") {
      TV_TRY_STATUS(read_font_aliases(*value, config));
    }
  }
  return config;
}

}  // namespace

base::Result<ProjectConfig> ProjectConfig::load(const std::filesystem::path& path) {
  auto text = base::fs::read_regular_file(path);
  if (!text) return base::fail(std::move(text).error());
  if (!base::text::is_valid_utf8(*text)) return base::fail("stream did not contain valid UTF-8");
  try {
    std::istringstream stream(*text);
    const Value document = toml::parse(stream, base::text::lossy_utf8(path.native()));
    return read_document(document);
  } catch (const std::exception& error) {  // the reader reports every fault of the document by throwing
    return base::fail(error.what());
  }
}

}  // namespace server::config
