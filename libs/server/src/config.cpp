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

// The TOML reader recurses once per nested array or inline table, and its cost for a dotted key grows with
// the square of the key's parts: a few kilobytes of brackets or dots would overflow the stack or keep it
// busy for minutes. No configuration needs more than a few levels, so deeper documents are refused before
// the reader sees them, with an error in the reader's own format.
constexpr std::size_t kMaxNesting = 128;

base::Error nesting_error(std::string_view text, std::size_t offset, const std::string& name,
                          std::string_view what) {
  toml::detail::location location(name, std::string(text));
  location.advance(static_cast<std::ptrdiff_t>(offset));
  return base::Error{
      toml::detail::format_underline(fmt::format("toml::parse: {} deeper than {} levels", what, kMaxNesting),
                                     {{toml::source_location(location), "too deep"}})};
}

// Offset just past the string that opens at `at` (a quote), or the end of the text.
std::size_t skip_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
  if (text.substr(at, 3) == triple) {
    std::size_t i = at + 3;
    while (i < text.size()) {
      if (escapes && text[i] == '\\') {
        i += 2;
      } else if (text.substr(i, 3) == triple) {
        i += 3;
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;  // """a""""
        return i;
      } else {
        ++i;
      }
    }
    return text.size();
  }
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != quote && text[i] != '\n') i += escapes && text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// Counts, outside strings and comments, open brackets and braces, and the dots of a run of text between
// separators (only a dotted key has more than one).
base::Status check_nesting(std::string_view text, const std::string& name) {
  std::size_t depth = 0;
  std::size_t dots = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        return tl::make_unexpected(nesting_error(text, i, name, "arrays and inline tables nested"));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (c == '.') {
      if (++dots >= kMaxNesting) return tl::make_unexpected(nesting_error(text, i, name, "dotted key"));
    } else if (c == '=' || c == ',' || c == '[' || c == '{' || c == ']' || c == '}' || c == '\n') {
      dots = 0;
    }
    ++i;
  }
  return {};
}

}  // namespace

base::Result<ProjectConfig> ProjectConfig::load(const std::filesystem::path& path) {
  auto text = base::fs::read_text_file(path);
  if (!text) return base::fail(std::move(text).error());
  const std::string name = base::text::lossy_utf8(path.native());
  TV_TRY_STATUS(check_nesting(*text, name));
  try {
    std::istringstream stream(*text);
    const Value document = toml::parse(stream, name);
    return read_document(document);
  } catch (const std::exception& error) {  // the reader reports every fault of the document by throwing
    return base::fail(error.what());
  }
}

}  // namespace server::config
