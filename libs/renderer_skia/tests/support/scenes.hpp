#pragma once

// Small builders for test scenes and pixel probes.

#include "renderer_core/scene.hpp"
#include "renderer_skia/pixmap.hpp"

#include <string>
#include <vector>

namespace renderer_skia::testing {

namespace scene = renderer_core::scene;
using pixmap::Rgba8;

inline constexpr scene::Color kRed{1, 0, 0, 1};
inline constexpr scene::Color kGreen{0, 1, 0, 1};
inline constexpr scene::Color kBlue{0, 0, 1, 1};
inline constexpr scene::Color kClear{0, 0, 0, 0};

inline constexpr Rgba8 kRedPx{255, 0, 0, 255};
inline constexpr Rgba8 kGreenPx{0, 255, 0, 255};
inline constexpr Rgba8 kBluePx{0, 0, 255, 255};
inline constexpr Rgba8 kBlackPx{0, 0, 0, 255};
inline constexpr Rgba8 kClearPx{0, 0, 0, 0};

scene::Style fill_style(scene::Color fill);
scene::Style stroke_style(scene::Color stroke, double width);

scene::Node rect(double x, double y, double w, double h, scene::Style style, double z = 0);
scene::Node ellipse(double x, double y, double w, double h, scene::Style style);
scene::Node path(std::vector<scene::PathCommand> commands, scene::Style style);
scene::Node group(scene::Group attributes, std::vector<scene::Node> children);
/// An image node of the picture at `path` (an image-cache key), alpha 1, stretched to its box.
scene::Node image(const std::string& path, double x, double y, double w, double h);
/// A group at the origin with a box of w × h and otherwise neutral attributes.
scene::Group box(double w, double h);

scene::Scene make_scene(double w, double h, std::vector<scene::Node> children,
                        scene::Color background = kClear);

/// An expected pixel; `tolerance` is the largest difference allowed per channel (anti-aliased edges).
struct Probe {
  std::uint32_t x, y;
  Rgba8 expected;
  int tolerance = 0;
};

/// Checks every probe and names the failing ones, with `what` as context.
void expect_probes(const pixmap::Pixmap& pixmap, const std::vector<Probe>& probes, const std::string& what);

}  // namespace renderer_skia::testing
