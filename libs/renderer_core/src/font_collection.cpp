#include "font_collection.hpp"

#include <utility>

namespace renderer_core::resources {
namespace {

// A configuration of the system fonts. fontconfig answers with its built-in defaults when the
// configuration files are unusable; an empty configuration stands in if even that fails.
detail::FcConfigHandle load_system_config() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) config = FcConfigCreate();
  return detail::adopt_config(config);
}

}  // namespace

std::optional<std::size_t> generic_family_index(std::string_view name) {
  for (std::size_t i = 0; i < kGenericFamilies.size(); ++i) {
    if (kGenericFamilies[i] == name) return i;
  }
  return std::nullopt;
}

FontCollection::FontCollection() { publish(load_system_config(), {}); }

std::shared_ptr<const CollectionSnapshot> FontCollection::snapshot() const {
  std::scoped_lock lock(snapshot_mutex_);
  return current_;
}

void FontCollection::add_font_files(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return;
  files_.insert(files_.end(), files.begin(), files.end());
  // Published configurations are read by other threads without a lock, so they are never changed:
  // the new fonts go into a fresh configuration that holds every registered file.
  detail::FcConfigHandle config = load_system_config();
  if (config) {
    for (const auto& file : files_) {
      FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(file.c_str()));
    }
  }
  publish(std::move(config), snapshot()->aliases);
}

std::optional<std::string> FontCollection::find_family(std::string_view name) const {
  const auto current = snapshot();
  if (!current->config || name.empty()) return std::nullopt;
  const std::string wanted(name);
  detail::FcPatternPtr pattern(FcPatternCreate());
  detail::FcObjectSetPtr objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  detail::FcFontSetPtr fonts(FcFontList(current->config.get(), pattern.get(), objects.get()));
  if (!fonts) return std::nullopt;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n) {
      if (FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(wanted.c_str())) == 0) {
        return std::string(reinterpret_cast<const char*>(family));
      }
    }
  }
  return std::nullopt;
}

void FontCollection::set_aliases(const std::array<std::string, kGenericFamilies.size()>& aliases) {
  publish(snapshot()->config, aliases);
}

void FontCollection::publish(detail::FcConfigHandle config,
                             const std::array<std::string, kGenericFamilies.size()>& aliases) {
  auto next = std::make_shared<CollectionSnapshot>();
  next->config = std::move(config);
  next->aliases = aliases;
  std::scoped_lock lock(snapshot_mutex_);
  next->generation = current_ ? current_->generation + 1 : 0;
  current_ = std::move(next);
  generation_.store(current_->generation, std::memory_order_release);
}

}  // namespace renderer_core::resources
