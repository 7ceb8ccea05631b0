#pragma once

// The font options of the rendering subcommands, applied to the process-wide font resources.

#include "server/args.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace server {

/// One map of `--font-alias` pairs taken in command-line order: a later pair for a generic family
/// replaces an earlier one.
[[nodiscard]] std::map<std::string, std::string> font_alias_map(const std::vector<FontAlias>& aliases);

/// Loads the `--font-dir` directories, in order, and then applies the `--font-alias` pairs, so an alias
/// may name a family that only a loaded directory provides. Each step is skipped when its list is empty.
/// Needs `renderer_core::Resources::init`.
void apply_font_options(const std::vector<std::filesystem::path>& font_dirs,
                        const std::vector<FontAlias>& font_aliases);

}  // namespace server
