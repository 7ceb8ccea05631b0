#pragma once

// The project configuration, read from "tarnivolk.toml" at the root of a project directory.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace server::config {

/// Texts are kept exactly as written: no path is resolved and no directory or family is checked
/// (font_directories_in resolves the font directories).
struct ProjectConfig {
  std::uint32_t fps = 24;                                 // "fps"; 0 is allowed
  std::optional<std::string> prologue{};                  // "prologue": the script every scene run includes
  std::vector<std::filesystem::path> font_directories{};  // "font_directories", in file order
  std::map<std::string, std::string> font_aliases{};      // "font-aliases": CSS generic family to family name

  /// Reads and parses the file. The error message is the underlying one, without added context: the
  /// system's for a failed read ("No such file or directory (os error 2)"), or the TOML reader's, with
  /// the line, the excerpt and a marker, for a document that cannot be parsed or read into the record
  /// (the first bad known key in document order). Keys other than the four are ignored.
  [[nodiscard]] static base::Result<ProjectConfig> load(const std::filesystem::path& path);

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

/// The font directories as the file means them, wherever the process runs: each relative entry joined to
/// `project`, the directory that holds the file (made absolute and canonical, so that a start-up from
/// elsewhere and a reload from inside the project name one directory alike); absolute entries unchanged.
[[nodiscard]] std::vector<std::filesystem::path> font_directories_in(const ProjectConfig& config,
                                                                     const std::filesystem::path& project);

}  // namespace server::config
