#include "font_collection.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace renderer_core::resources {
namespace {

// A configuration of the system fonts. fontconfig answers with its built-in defaults when the
// configuration files are unusable; an empty configuration stands in if even that fails.
detail::FcConfigHandle load_system_config() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) config = FcConfigCreate();
  return detail::adopt_config(config);
}

bool is_css_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// One entry of a family list: a quoted string (backslash escapes the next character) or a run of
// unquoted words, whose inner white space collapses to one blank.
struct FamilyName {
  std::string name;
  bool quoted = false;
};

std::vector<FamilyName> parse_family_list(std::string_view css) {
  std::vector<FamilyName> names;
  std::size_t i = 0;
  while (i < css.size()) {
    while (i < css.size() && (is_css_space(css[i]) || css[i] == ',')) ++i;
    if (i == css.size()) break;
    FamilyName entry;
    if (css[i] == '"' || css[i] == '\'') {
      const char quote = css[i++];
      entry.quoted = true;
      while (i < css.size() && css[i] != quote) {
        if (css[i] == '\\' && i + 1 < css.size()) ++i;
        entry.name += css[i++];
      }
      if (i < css.size()) ++i;  // closing quote
      while (i < css.size() && css[i] != ',') ++i;
    } else {
      bool pending_blank = false;
      for (; i < css.size() && css[i] != ','; ++i) {
        if (is_css_space(css[i])) {
          pending_blank = !entry.name.empty();
          continue;
        }
        if (pending_blank) entry.name += ' ';
        pending_blank = false;
        entry.name += css[i];
      }
    }
    // Pango splits its family list at commas and ignores what it cannot name.
    std::replace(entry.name.begin(), entry.name.end(), ',', ' ');
    if (!entry.name.empty()) names.push_back(std::move(entry));
  }
  return names;
}

}  // namespace

std::string pango_family_list(std::string_view css, const AliasLists& aliases) {
  auto names = parse_family_list(css);
  if (names.empty()) names.push_back(FamilyName{"sans-serif", false});
  std::string out;
  for (const auto& entry : names) {
    std::string family = entry.name;
    if (!entry.quoted) {
      std::string lower = family;
      std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
      if (const auto index = generic_family_index(lower)) {
        family = aliases[*index].empty() ? lower : aliases[*index];
      }
    }
    if (!out.empty()) out += ',';
    out += family;
  }
  return out;
}

std::optional<std::size_t> generic_family_index(std::string_view name) {
  for (std::size_t i = 0; i < kGenericFamilies.size(); ++i) {
    if (kGenericFamilies[i] == name) return i;
  }
  return std::nullopt;
}

FontCollection::FontCollection() {
  publish(load_system_config(), {});
}

std::shared_ptr<const CollectionSnapshot> FontCollection::snapshot() const {
  std::scoped_lock lock(snapshot_mutex_);
  return current_;
}

void FontCollection::add_font_files(const std::vector<std::string>& held_names) {
  if (held_names.empty()) return;
  files_.insert(files_.end(), held_names.begin(), held_names.end());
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

void FontCollection::set_aliases(const AliasLists& aliases) {
  publish(snapshot()->config, aliases);
}

void FontCollection::publish(detail::FcConfigHandle config, const AliasLists& aliases) {
  auto next = std::make_shared<CollectionSnapshot>();
  next->config = std::move(config);
  next->aliases = aliases;
  std::scoped_lock lock(snapshot_mutex_);
  next->generation = current_ ? current_->generation + 1 : 0;
  current_ = std::move(next);
  generation_.store(current_->generation, std::memory_order_release);
}

}  // namespace renderer_core::resources
