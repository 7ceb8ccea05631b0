#include "server/fonts.hpp"

#include "renderer_core/resources.hpp"

namespace server {

std::map<std::string, std::string> font_alias_map(const std::vector<FontAlias>& aliases) {
  std::map<std::string, std::string> map;
  for (const auto& alias : aliases) map.insert_or_assign(alias.generic, alias.family);
  return map;
}

void apply_font_options(const std::vector<std::filesystem::path>& font_dirs,
                        const std::vector<FontAlias>& font_aliases) {
  auto& resources = renderer_core::resources::GLOBAL.get();
  if (!font_dirs.empty()) resources.load_font_directories(font_dirs);
  if (!font_aliases.empty()) resources.set_font_aliases(font_alias_map(font_aliases));
}

}  // namespace server
