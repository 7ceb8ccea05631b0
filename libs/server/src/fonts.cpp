/*
 * Flattens font aliases into a sorted map; when a generic repeats, its last entry wins.
 */
#include "server/fonts.hpp"

namespace server {

std::map<std::string, std::string> font_alias_map(const std::vector<FontAlias>& aliases) {
  std::map<std::string, std::string> map;
  for (const auto& alias : aliases) map.insert_or_assign(alias.generic, alias.family);
  return map;
}

}  // namespace server
