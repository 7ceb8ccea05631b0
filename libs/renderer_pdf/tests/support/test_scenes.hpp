#pragma once

// Small scene builders for the PDF tests.

#include "renderer_core/scene.hpp"

#include <optional>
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

/// A span of the fixture font "Tarni Sans" at size 20 (a glyph advances 10, its outline spans x 1..9 of
/// its cell and rises from the baseline at 16 to at least 8 below the line top; a line is 20 high; see
/// tests/fixtures/fonts/make_fonts.py), fully opaque, with its fill set or, when `inherited`, inherited.
[[nodiscard]] scene::TextSpanData text_span(std::string text, scene::OptColor fill, bool inherited = false);
/// One line of a text node holding `spans`.
[[nodiscard]] scene::TextChild text_line(std::vector<scene::TextSpanData> spans);
[[nodiscard]] scene::Node text_node(double x, double y, std::vector<scene::TextChild> lines,
                                    std::optional<std::string> language = std::nullopt,
                                    std::optional<std::string> theme = std::nullopt);

[[nodiscard]] scene::Node image_node(const std::string& path, double x, double y, double w, double h);
[[nodiscard]] scene::Image& image_of(scene::Node& node);

[[nodiscard]] scene::Scene make_scene(double w, double h, std::vector<scene::Node> children,
                                      scene::Color background = kWhite);

}  // namespace renderer_pdf::testing
