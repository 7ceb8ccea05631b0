#pragma once

// The steps that the exports of a sequence of scene files share: the requested file name, the sequence
// file, a private work directory, one Python run per scene into a JSON animation there, and the project's
// "exports" directory. Each failing step carries the HTTP status and message of its answer. The namespace
// is the folder's name in the plural: `export` is a keyword.

#include "base/fs.hpp"
#include "base/result.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::exports {

/// The answer of the exports that answer with one JSON object: {"success":…,"path":…} or
/// {"success":…,"error":…}, compact, keys in this order, absent ones left out.
struct ExportResult {
  bool success = false;
  std::optional<std::string> path;
  std::optional<std::string> error;

  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

/// A step that failed: the status of the answer (400 for the request, 500 for the service) and its error.
struct ExportFailure {
  unsigned status = 500;
  std::string message;

  ExportFailure() = default;
  ExportFailure(unsigned status, std::string message) : status(status), message(std::move(message)) {}
  /// A failure of the service itself (a background job that broke down): 500 with its message.
  ExportFailure(base::Error error)
      : message(std::move(error.message)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] ExportResult result() const { return ExportResult{false, std::nullopt, message}; }
  friend bool operator==(const ExportFailure&, const ExportFailure&) = default;
};

template <class T>
using ExportStep = tl::expected<T, ExportFailure>;

/// An export's answer: the HTTP status and the JSON object.
struct ExportAnswer {
  unsigned status = 200;
  ExportResult result;
};

/// The 400 failure for a request the export cannot serve.
[[nodiscard]] tl::unexpected<ExportFailure> err(std::string message);

/// The requested name with Unicode white space trimmed from both ends; "Invalid filename" (400) when that
/// is empty or holds '/', '\', ".." or a NUL byte.
[[nodiscard]] ExportStep<std::string> check_export_filename(std::string_view requested);

/// `name`, with `suffix` appended unless it already ends with it (byte-exact, case-sensitive).
[[nodiscard]] std::string with_suffix(std::string name, std::string_view suffix);

/// The scene file paths of a sequence file: the string entries of its "scene_files" array, in order.
/// Failures (all 400): "Failed to read sequence {path}: {}", "Failed to parse sequence: {}",
/// "Sequence has no scene_files", "Sequence has no scene files". Blocking.
[[nodiscard]] ExportStep<std::vector<std::string>> read_sequence_file(const std::filesystem::path& seq_path);

/// Frames per second for the scene runs (and a package's manifest): the requested rate, 1 for 0.
[[nodiscard]] constexpr std::uint32_t scene_fps(std::uint32_t requested) {
  return requested == 0 ? 1 : requested;
}

/// The prologue to pass to the scene runs: the configured one (`prologue` of the project configuration)
/// against the current directory; none when unset or when the current directory cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> prologue_path(const std::optional<std::string>& prologue);

/// A new work directory `<prefix><millis>` (mode 0700, never an existing one) under the temporary directory,
/// removed with everything in it when the guard ends. "Failed to create temp dir: {}" (500). Blocking.
[[nodiscard]] ExportStep<base::fs::TempDirGuard> create_export_temp_dir(std::string_view prefix);

/// Makes the project's "exports" directory. "Failed to create exports dir: {}" (500). Blocking.
[[nodiscard]] ExportStep<std::filesystem::path> create_exports_dir();

}  // namespace server::exports
