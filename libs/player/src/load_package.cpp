#include "player/load_package.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "renderer_core/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace player::open {
namespace {

using renderer_core::zip::ZipReader;

// Inflated sizes are capped, so a small hostile package cannot fill the disk or the memory.
constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxExtractedBytes = std::size_t{4} << 30;

constexpr std::string_view kImagesPrefix = "images/";

std::string os_error(int err) {
  return base::text::os_error_text(err);
}

base::Result<std::unique_ptr<ZipReader>> open_archive(const std::filesystem::path& path) {
  // The archive is read in place, whatever its size; only what it holds is capped.
  auto file = base::fs::open_file(path, {.max_bytes = std::numeric_limits<std::size_t>::max()});
  if (!file) return base::fail("cannot open " + base::fs::display(path) + ": " + file.error().error.message);
  return ZipReader::open_fd(file->fd.release());
}

base::Result<std::string> read_text_entry(ZipReader& archive, std::string_view name) {
  TV_TRY_ASSIGN(index, archive.find(name));
  TV_TRY_ASSIGN(bytes, archive.read(index, kMaxEntryBytes));
  return base::text::require_utf8(std::move(bytes));
}

// Only names below "images/" that stay there: no ".." component (the prefix rules out a root).
bool is_image_entry(std::string_view name) {
  if (!name.starts_with(kImagesPrefix) || name.ends_with('/')) return false;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") {
      TV_WARN("player::open", "package entry leads outside the image directory; not extracted",
              base::log::field("name", name));
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Entry modes are ignored: every image becomes a regular file, never a link.
base::Status extract(ZipReader& archive, std::size_t index, const std::filesystem::path& target,
                     std::size_t& budget) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::fail(os_error(ec.value()));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  auto status = archive.stream(index, std::min(kMaxEntryBytes, budget), [&](std::string_view piece) {
    budget -= piece.size();  // the limit passed in keeps this from wrapping
    return base::fs::write_all(fd, piece);
  });
  if (::close(fd) != 0 && status) return base::fail(os_error(errno));
  return status;
}

base::Status extract_images(ZipReader& archive, const std::filesystem::path& dir) {
  std::size_t budget = kMaxExtractedBytes;
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    TV_TRY_ASSIGN(name, archive.name(index));
    if (!is_image_entry(name)) continue;
    TV_TRY_STATUS(extract(archive, index, dir / name, budget));
  }
  return {};
}

struct Rewrite {
  std::string search;
  std::string replacement;
};

// Each image string, quoted as the scene text writes it, becomes the quoted path of its extracted file.
std::vector<Rewrite> rewrites(const create::PackageConfig& config, const std::filesystem::path& dir) {
  std::vector<Rewrite> pairs;
  pairs.reserve(config.image_map.size());
  for (const auto& [reference, entry] : config.image_map) {
    std::string path = base::fs::display(dir / entry);
    std::replace(path.begin(), path.end(), '\\', '/');
    pairs.push_back({'"' + reference + '"', '"' + path + '"'});
  }
  return pairs;
}

std::string replace_all(const std::string& text, std::string_view search, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(search, from)) != std::string::npos; from = at + search.size()) {
    out.append(text, from, at - from);
    out += replacement;
  }
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

}  // namespace

base::Result<LoadedPackage> load_package(const std::filesystem::path& path) {
  TV_TRY_ASSIGN(archive, open_archive(path));
  TV_TRY_ASSIGN(manifest_text, read_text_entry(*archive, "tvpackage.json"));
  TV_TRY_ASSIGN(config, create::read_package_config(manifest_text));

  // From here on every failure returns through the guard, which removes the directory.
  // A fresh directory of our own (mode 0700, never one that already exists), so nobody else can place files
  // or links where the images are written.
  TV_TRY_ASSIGN(temp_dir, base::fs::create_stamped_temp_dir(base::work_folders::kPlayer));
  TV_TRY_STATUS(extract_images(*archive, temp_dir.path()));
  const auto pairs = rewrites(config, temp_dir.path());
  if (config.scenes.empty()) return base::fail("package contains no scenes");

  std::vector<engine::animdef::AnimationDef> animations;
  animations.reserve(config.scenes.size());
  for (const auto& scene : config.scenes) {
    TV_TRY_ASSIGN(text, read_text_entry(*archive, scene));
    for (const auto& pair : pairs) text = replace_all(text, pair.search, pair.replacement);
    TV_TRY_ASSIGN(animation, engine::animdef::AnimationDef::from_json(text));
    animations.push_back(std::move(animation));
  }
  return LoadedPackage{std::move(config), std::move(animations), std::move(temp_dir)};
}

}  // namespace player::open
