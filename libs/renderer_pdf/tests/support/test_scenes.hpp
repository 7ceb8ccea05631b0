#pragma once

// Small scene builders for the PDF tests.

#include "renderer_core/scene.hpp"

#include <string>
#include <vector>

namespace renderer_pdf::testing {

namespace scene = renderer_core::scene;

inline constexpr scene::Color kRed{1, 0, 0, 1};
inline constexpr scene::Color kBlue{0, 0, 1, 1};
inline constexpr scene::Color kWhite{1, 1, 1, 1};

[[nodiscard]] scene::Style filled(scene::Color fill);
[[nodiscard]] scene::Style stroked(scene::Color stroke, double width);

[[nodiscard]] scene::Node rect_node(double x, double y, double w, double h, scene::Style style);
[[nodiscard]] scene::Node ellipse_node(double x, double y, double w, double h, scene::Style style);
/// A group with a w × h box at (x, y) and otherwise neutral attributes, for tests to adjust.
[[nodiscard]] scene::Group box(double x, double y, double w, double h);
[[nodiscard]] scene::Node group_node(scene::Group group, std::vector<scene::Node> children);

[[nodiscard]] scene::Scene make_scene(double w, double h, std::vector<scene::Node> children,
                                      scene::Color background = kWhite);

}  // namespace renderer_pdf::testing
