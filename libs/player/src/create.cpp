#include "player/create.hpp"

#include "base/c_handle.hpp"
#include "base/fs.hpp"
#include "engine/animdef.hpp"
#include "engine/values.hpp"
#include "package_paths.hpp"

#include <zip.h>

#include <ctime>
#include <deque>
#include <memory>
#include <unordered_map>
#include <variant>

namespace player::create {
namespace {

constexpr int kDeflateLevel = 6;
constexpr zip_uint32_t kRegularFile0644 = 0100644;

using ZipPtr = std::unique_ptr<zip_t, base::CDeleter<zip_discard>>;

std::string archive_error(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// The archive's entry settings: deflate at level 6, a regular file with mode 0644 made on Unix, and the
// time of writing in UTC.
class PackageArchive {
 public:
  explicit PackageArchive(zip_t* archive) : archive_(archive) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    dos_time_ = static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    dos_date_ = static_cast<zip_uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  }

  // The bytes of `data` must stay alive until the archive is closed.
  base::Status add_buffer(const std::string& name, std::string_view data) {
    zip_source_t* source = zip_source_buffer(archive_.get(), data.data(), data.size(), 0);
    if (!source) return base::fail(archive_error(archive_.get()));
    return add(name, source);
  }

  base::Status close() {
    if (zip_close(archive_.get()) != 0) return base::fail(archive_error(archive_.get()));
    archive_.release();  // closed: nothing left to discard
    return {};
  }

 private:
  base::Status add(const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      return base::fail(archive_error(archive_.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_.get(), i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_external_attributes(archive_.get(), i, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) != 0 ||
        zip_file_set_dostime(archive_.get(), i, dos_time_, dos_date_, 0) != 0)
      return base::fail(archive_error(archive_.get()));
    return {};
  }

  ZipPtr archive_;
  zip_uint16_t dos_time_ = 0;
  zip_uint16_t dos_date_ = 0;
};

// Every string an image node's path can take, in any scene of the animation, reachable or not.
engine::values::StringSet image_references(const engine::animdef::AnimationDef& animation) {
  engine::values::StringSet references;
  for (const auto& scene : animation.scenes) {
    for (const auto& [id, node] : scene.nodes) {
      if (const auto* image = std::get_if<engine::nodes::Image>(&node.kind)) {
        image->path.expr.collect_strings(references);
      }
    }
  }
  return references;
}

// "creating <output>: <reason>", for the failures of the package file itself.
base::Error creating(const std::filesystem::path& output, base::Error error) {
  return std::move(error).wrap("creating " + output.string());
}

}  // namespace

base::Status create_package(std::span<const std::filesystem::path> scene_json_paths, std::uint32_t fps,
                            const std::filesystem::path& output) {
  // Written under a temporary name beside the output and renamed into place once complete, so a failure
  // leaves neither a partial package nor a damaged older one.
  auto made = base::fs::PendingFile::create(output);
  if (!made) return tl::make_unexpected(creating(output, std::move(made).error()));
  base::fs::PendingFile pending = std::move(*made);
  int zip_error = 0;
  zip_t* raw = zip_open(pending.temp().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_error);
  if (!raw) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(std::move(text));
  }
  PackageArchive archive(raw);

  struct ImageFile {
    std::string resolved;  // as the reference resolves, without canonicalisation
    std::string entry;
  };
  std::vector<ImageFile> files;                          // in order of first sight
  std::unordered_map<std::string, std::size_t> by_path;  // comparison key of a resolved path -> files index
  PackageConfig config;
  config.fps = fps;
  std::deque<std::string> held;  // the scene texts and images stay alive until the archive is written

  for (std::size_t i = 0; i < scene_json_paths.size(); ++i) {
    TV_TRY_ASSIGN(text, base::fs::read_text_file(scene_json_paths[i]));
    const std::string& kept = held.emplace_back(std::move(text));
    std::string entry = "scenes/s" + std::to_string(i) + ".json";
    TV_TRY_STATUS(archive.add_buffer(entry, kept));
    config.scenes.push_back(std::move(entry));

    TV_TRY_ASSIGN(animation, engine::animdef::AnimationDef::from_json(kept));
    for (const auto& reference : image_references(animation)) {
      const std::string resolved = detail::resolve_reference(reference);
      auto [at, added] = by_path.try_emplace(detail::path_key(resolved), files.size());
      if (added) {
        files.push_back({resolved, detail::image_entry_name(files.size(), reference)});
      }
      config.image_map[reference.str()] = files[at->second].entry;
    }
  }

  // Read here, through the checks for files others control (a FIFO would hang the archive's writer), so
  // the archive takes the very bytes that were checked.
  for (const auto& file : files) {
    auto bytes = base::fs::read_regular_file(file.resolved);
    if (!bytes) return base::fail("reading image " + file.resolved + ": " + bytes.error().message);
    TV_TRY_STATUS(archive.add_buffer(file.entry, held.emplace_back(std::move(*bytes))));
  }

  const std::string manifest = to_json(config);
  TV_TRY_STATUS(archive.add_buffer("tvpackage.json", manifest));
  TV_TRY_STATUS(archive.close());
  if (auto committed = pending.commit(); !committed)
    return tl::make_unexpected(creating(output, std::move(committed).error()));
  return {};
}

}  // namespace player::create
