/*
 * Steps that the exports share: checking the requested file name, reading the scene list of a
 * sequence, finding the prologue and making the directories. Each failing step returns an
 * ExportFailure, with 400 where the request or its sequence is at fault and 500 where a directory
 * cannot be made.
 */
#include "server/export/shared.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <system_error>

namespace server::exports {

// An absent path or error is left out rather than written as null, as in
// {"success":true,"path":"exports/a.pdf"}.
std::string ExportResult::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object().key("success").boolean(success);
  if (path) w.key("path").string(*path);
  if (error) w.key("error").string(*error);
  w.end_object();
  return out;
}

tl::unexpected<ExportFailure> err(std::string message) {
  return tl::make_unexpected(ExportFailure{400, std::move(message)});
}

namespace {

tl::unexpected<ExportFailure> internal(std::string message) {
  return tl::make_unexpected(ExportFailure{500, std::move(message)});
}

}  // namespace

// Returns the trimmed name, which callers must use in place of the requested one. Two dots in a
// row are refused anywhere, so "a..b" fails too. The explicit length 3 keeps the NUL in the set of
// refused characters.
ExportStep<std::string> check_export_filename(std::string_view requested) {
  const std::string_view name = base::text::trim(requested);
  // A NUL would cut the name short where the system reads it, so the file made would not be the one named.
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return err("Invalid filename");
  return std::string(name);
}

// The comparison minds case: "a.pdf" stays as it is, while "a.PDF" becomes "a.PDF.pdf".
std::string with_suffix(std::string name, std::string_view suffix) {
  if (!name.ends_with(suffix)) name += suffix;
  return name;
}

ExportStep<std::vector<std::string>> read_sequence_file(const std::filesystem::path& seq_path) {
  auto text = base::fs::read_text_file(seq_path);
  if (!text) return err("Failed to read sequence " + base::fs::display(seq_path) + ": " + text.error().message);
  const auto value = base::json::parse(*text);
  if (!value) return err("Failed to parse sequence: " + value.error().message);

  const base::json::Value* scene_files = nullptr;
  if (const auto* members = value->as_object()) {
    for (const auto& member : *members) {
      if (member.key == "scene_files") scene_files = &member.value;  // of a repeated key, the last counts
    }
  }
  const auto* entries = scene_files ? scene_files->as_array() : nullptr;
  if (!entries) return err("Sequence has no scene_files");
  std::vector<std::string> scenes;
  // Entries that are not strings are passed over; the sequence is refused only if no string is
  // left.
  for (const auto& entry : *entries) {
    if (const auto* path = entry.as_string()) scenes.push_back(*path);
  }
  if (scenes.empty()) return err("Sequence has no scene files");
  return scenes;
}

std::optional<std::filesystem::path> prologue_path(const std::optional<std::string>& prologue) {
  if (!prologue) return std::nullopt;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // An absolute prologue replaces the working directory here, by the rule of the path operator.
  return cwd / *prologue;
}

ExportStep<base::fs::TempDirGuard> create_export_temp_dir(std::string_view prefix) {
  // Fresh and private, never an existing directory: two exports in one millisecond get two directories.
  auto dir = base::fs::create_stamped_temp_dir(prefix);
  if (!dir) return internal("Failed to create temp dir: " + dir.error().message);
  return std::move(*dir);
}

ExportStep<std::filesystem::path> create_exports_dir() {
  std::filesystem::path exports = "exports";
  // Creating first and asking afterwards leaves no gap in which another export could make the
  // directory unnoticed. EEXIST counts as success only if the thing found is a directory.
  if (::mkdir(exports.c_str(), 0777) != 0) {
    // Saved at once, since the directory check below may change errno before the message is built.
    const int err = errno;
    std::error_code ec;
    if (err != EEXIST || !std::filesystem::is_directory(exports, ec))
      return internal("Failed to create exports dir: " + base::text::os_error_text(err));
  }
  return exports;
}

}  // namespace server::exports
