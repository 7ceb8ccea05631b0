#include "renderer_core/resources.hpp"

#include "renderer_core/highlight.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "font_bytes.hpp"
#include "font_collection.hpp"
#include "font_handles.hpp"

#include <fmt/format.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace renderer_core::resources {
namespace {

constexpr std::string_view kTarget = "renderer_core::resources";

// Larger files are refused with a warning: no font comes close, and reading a huge file named *.ttf
// whole would only exhaust memory.
constexpr std::size_t kMaxFontFileBytes = std::size_t{256} << 20;

constexpr std::array<std::string_view, 6> kFontExtensions = {"ttf", "otf", "ttc", "otc", "woff", "woff2"};

std::once_flag g_init_once;
std::atomic<Resources*> g_instance{nullptr};

// Paths compared component by component without touching the file system: empty components (from
// doubled or trailing separators) and interior "." components do not count; a leading "." does.
std::vector<std::string_view> path_components(const std::string& path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

bool has_font_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (!base::text::is_valid_utf8(extension)) return false;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kFontExtensions.begin(), kFontExtensions.end(), extension) != kFontExtensions.end();
}

bool is_directory(const std::filesystem::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Depth first with a work stack, entries in listing order; the files of a directory come before those
// of its subdirectories. Links are followed, but a directory already walked (same device and inode) is
// not entered again, so a link back up the tree cannot make the walk endless.
std::vector<std::filesystem::path> walk_font_directory(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> stack{root};
  std::set<std::pair<dev_t, ino_t>> visited;
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (!is_directory(dir, st) || !visited.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path entry = dir / it->path().filename();
      struct stat entry_st {};
      if (is_directory(entry, entry_st)) {
        stack.push_back(entry);
      } else {
        files.push_back(entry);  // also what cannot be examined, such as a dangling link
      }
    }
  }
  return files;
}

struct ThreadFontDbBinding {
  FontDbHandle database;
};

}  // namespace

void FontDb::ConfigRelease::operator()(FcConfig* config) const noexcept {
  if (config) FcConfigDestroy(config);
}

FontDbHandle FontDbState::build(std::span<const std::filesystem::path> directories) {
  // fontconfig's own directory scan opens every entry, so a FIFO named like a font would block it: the
  // directories are walked here, with the cycle guard, and every regular file that holds a face is
  // offered to fontconfig as a held copy of its bytes as they are now.
  std::vector<std::string> files;
  for (const auto& dir : directories) {
    for (const auto& file : walk_font_directory(dir)) {
      auto bytes = base::fs::read_regular_file(file, kMaxFontFileBytes);
      if (!bytes) continue;
      auto held = hold_font_bytes(*bytes);
      if (held && *held) files.push_back(std::move(**held));
    }
  }
  return build_with_files(files);
}

FontDbHandle FontDbState::build_with_files(std::span<const std::string> files) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) config = FcConfigCreate();
  auto database = std::shared_ptr<FontDb>(new FontDb(config));
  if (!config) return database;
  for (const auto& file : files)
    if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str())))
      database->added_files_.push_back(file);
  return database;
}

void bind_fontdb_to_current_thread(const FontDbHandle& database) {
  thread_local ThreadFontDbBinding binding;
  if (!database || binding.database == database) return;
  detail::GObjectPtr<PangoFontMap> font_map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
  if (!font_map) return;
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map.get()), database->fc_config());
  // The thread's default keeps its own reference to the font map.
  pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(font_map.get()));
  binding.database = database;
}

Resources::Resources() : collection_(std::make_unique<FontCollection>()) {
  font_db_.database = FontDbState::build({});
}

Resources::~Resources() = default;

void Resources::init() {
  std::call_once(g_init_once, [] {
    // Never destroyed: the instance lives until the process ends, and worker threads may still use it
    // while static destructors run.
    static Resources* instance = new Resources();
    g_instance.store(instance, std::memory_order_release);
    highlight::init();  // the syntax definitions and themes are part of the resources
  });
}

bool Resources::is_initialized() {
  return g_instance.load(std::memory_order_acquire) != nullptr;
}

Resources& Resources::get() {
  Resources* instance = g_instance.load(std::memory_order_acquire);
  if (!instance) throw std::logic_error("renderer_core::Resources::init() must be called before rendering");
  return *instance;
}

void Resources::set_font_aliases(const std::map<std::string, std::string>& aliases) {
  std::scoped_lock lock(font_context_mutex_);
  auto lists = collection_->snapshot()->aliases;
  bool changed = false;
  for (const auto& [generic, family] : aliases) {
    const auto index = generic_family_index(base::text::trim(generic));
    if (!index) {
      TV_WARN(kTarget, fmt::format("font-aliases: unknown generic family '{}'", generic));
      continue;
    }
    auto found = collection_->find_family(family);
    if (!found) {
      TV_WARN(kTarget, fmt::format("font-aliases: font not found '{}'", family));
      continue;
    }
    lists[*index] = std::move(*found);
    changed = true;
  }
  if (changed) collection_->set_aliases(lists);
}

void Resources::load_font_directories(std::span<const std::filesystem::path> directories) {
  // Lock order: font context first, then the font database.
  std::scoped_lock context_lock(font_context_mutex_);
  std::scoped_lock db_lock(font_db_mutex_);
  bool registered = false;
  std::vector<std::string> loaded;  // the names of the held copies
  for (const auto& dir : directories) {
    auto& known = font_db_.registered_directories;
    if (std::any_of(known.begin(), known.end(), [&](const auto& p) { return same_path(p, dir); })) continue;
    known.push_back(dir);
    registered = true;
    for (const auto& file : walk_font_directory(dir)) {
      if (!has_font_extension(file)) continue;
      auto bytes = base::fs::read_regular_file(file, kMaxFontFileBytes);
      auto held = bytes ? hold_font_bytes(*bytes) : tl::make_unexpected(std::move(bytes).error());
      if (!held) {
        TV_WARN(kTarget,
                fmt::format("failed to load font {}: {}", base::fs::display(file), held.error().message));
        continue;
      }
      if (*held) loaded.push_back(std::move(**held));  // bytes without a face add no family
      TV_DEBUG(kTarget, fmt::format("loaded font {}", base::fs::display(file)));
    }
  }
  collection_->add_font_files(loaded);
  if (registered) font_db_.database = FontDbState::build(font_db_.registered_directories);
}

void Resources::apply_fonts(std::span<const std::filesystem::path> directories,
                            const std::map<std::string, std::string>& aliases) {
  load_font_directories(directories);
  set_font_aliases(aliases);
}

FontDbHandle Resources::fontdb() const {
  std::scoped_lock lock(font_db_mutex_);
  return font_db_.database;
}

}  // namespace renderer_core::resources
