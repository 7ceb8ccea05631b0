#pragma once

// Small animation texts for the engine tests: every node kind with neutral values for its required
// attributes, so a test states only the keys it is about.

#include "engine/animdef.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine_test {

/// JSON keys with raw JSON values, in written order.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// A node object of `kind` with neutral values for all required attributes; `fields` replace keys of the
/// same name in place and add the others (start, end, children, ...) at the end.
[[nodiscard]] std::string node(std::uint32_t id, std::string_view kind, const Fields& fields = {});

/// One scene record: the nodes, the root list (raw JSON), and scene keys replacing the defaults
/// (10 frames, 100 × 50, null background).
[[nodiscard]] std::string scene(const std::vector<std::string>& nodes, std::string_view roots,
                                const Fields& scene_fields = {});

/// Loads an animation text; a failure is reported as a test failure and gives an empty animation.
[[nodiscard]] engine::animdef::AnimationDef load(const std::string& text);

}  // namespace engine_test
