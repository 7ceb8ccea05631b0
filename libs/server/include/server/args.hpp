#pragma once

// The parsed command line of `tarnivolk`: one record per subcommand, holding that subcommand's typed
// values. The runners receive these records by value.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {

/// One `--font-alias GENERIC=FONTNAME` value, texts exactly as given (either may be empty).
struct FontAlias {
  std::string generic{};
  std::string family{};

  friend bool operator==(const FontAlias&, const FontAlias&) = default;
};

/// A `--target-resolution WxH` value; both components are at least 1.
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

namespace cmd {

struct Open {
  std::uint16_t port = 0;
  std::optional<std::string> token{};  // absent: the service draws one
  std::filesystem::path directory{};

  friend bool operator==(const Open&, const Open&) = default;
};

struct RenderPng {
  std::filesystem::path json_path{};
  std::filesystem::path output_dir{};
  std::optional<std::uint64_t> threads{};              // absent or 0: the pool's default size
  std::optional<std::vector<std::uint32_t>> frames{};  // absent: every frame; order and duplicates kept
  std::vector<std::filesystem::path> font_dirs{};
  std::vector<FontAlias> font_aliases{};
  std::optional<Resolution> target_resolution{};
  bool write_tree = false;

  friend bool operator==(const RenderPng&, const RenderPng&) = default;
};

struct RenderVideo {
  std::filesystem::path json_path{};
  std::filesystem::path output_file{};
  std::optional<std::uint64_t> threads{};
  std::vector<std::filesystem::path> font_dirs{};
  std::vector<FontAlias> font_aliases{};
  std::optional<Resolution> target_resolution{};
  std::uint32_t fps = 0;
  std::string codec{};
  std::uint32_t crf = 0;

  friend bool operator==(const RenderVideo&, const RenderVideo&) = default;
};

struct RenderPdf {
  std::filesystem::path json_path{};
  std::filesystem::path output_file{};
  std::optional<std::vector<std::uint32_t>> frames{};
  std::vector<std::filesystem::path> font_dirs{};
  std::vector<FontAlias> font_aliases{};

  friend bool operator==(const RenderPdf&, const RenderPdf&) = default;
};

struct Init {
  std::filesystem::path directory{};

  friend bool operator==(const Init&, const Init&) = default;
};

struct Play {
  std::filesystem::path package{};
  std::uint32_t lookahead = 0;
  std::uint32_t lookback = 0;

  friend bool operator==(const Play&, const Play&) = default;
};

}  // namespace cmd

/// The chosen subcommand with its values; alternatives in the order the help lists them.
using Cmd = std::variant<cmd::Open, cmd::RenderPng, cmd::RenderVideo, cmd::RenderPdf, cmd::Init, cmd::Play>;

/// What the parser prints instead of yielding a record: help (status 0, standard output) or an argument
/// error with a usage line (status 2, standard error).
struct ParseExit {
  int status = 0;
  std::string output{};
};

struct Args {
  Cmd cmd;

  /// Parses the process's arguments (`argv[0]` is the program's path, whose file name appears in usage
  /// lines): the record, or what to print instead and the status to end with.
  [[nodiscard]] static std::variant<Args, ParseExit> try_parse(const std::vector<std::string>& argv);
};

/// Splits one `--font-alias` value at its first "=": "expected GENERIC=FONTNAME, got '{}'" without one.
[[nodiscard]] base::Result<FontAlias> parse_font_alias(std::string_view text);

/// Reads `WxH` (a lower-case "x"; each side optionally "+" then decimal digits, at most 4294967295, at
/// least 1), with the messages "expected WxH format, got '{}'", "invalid width '{}'", "invalid height
/// '{}'" and "width and height must be greater than zero", tested in that order.
[[nodiscard]] base::Result<Resolution> parse_target_resolution(std::string_view text);

}  // namespace server
