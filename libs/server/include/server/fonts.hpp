#pragma once

// The font options of the rendering subcommands.

#include "server/args.hpp"

#include <map>
#include <string>
#include <vector>

namespace server {

/// One map of `--font-alias` pairs taken in command-line order: a later pair for a generic family
/// replaces an earlier one.
[[nodiscard]] std::map<std::string, std::string> font_alias_map(const std::vector<FontAlias>& aliases);

}  // namespace server
