/*
 * Builds scenes from plain numbers and checks the pixels rendered from them. Nodes from the shape,
 * path and image builders go into the child list of group or make_scene; once a test has rendered
 * the scene, expect_probes compares chosen pixels of the result.
 */
#include "support/scenes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace renderer_skia::testing {

scene::Style fill_style(scene::Color fill) {
  scene::Style s;
  s.fill_color = fill;
  return s;
}

scene::Style stroke_style(scene::Color stroke, double width) {
  scene::Style s;
  s.stroke_color = stroke;
  s.stroke_width = width;
  return s;
}

namespace {

// Works for a shape type that has x, y, width, height, style and z_level; other fields keep their
// defaults.
template <class Shape>
scene::Node boxed(double x, double y, double w, double h, scene::Style style, double z) {
  Shape shape;
  shape.x = x;
  shape.y = y;
  shape.width = w;
  shape.height = h;
  shape.style = style;
  shape.z_level.value = z;
  return {0, shape};
}

}  // namespace

scene::Node rect(double x, double y, double w, double h, scene::Style style, double z) {
  return boxed<scene::Rect>(x, y, w, h, style, z);
}

scene::Node ellipse(double x, double y, double w, double h, scene::Style style) {
  return boxed<scene::Ellipse>(x, y, w, h, style, 0);
}

scene::Node path(std::vector<scene::PathCommand> commands, scene::Style style) {
  scene::Path p;
  p.children = std::move(commands);
  p.style = style;
  return {0, p};
}

scene::Group box(double w, double h) {
  scene::Group g;
  g.width = w;
  g.height = h;
  return g;
}

// Replaces any children already in `attributes` but keeps its other fields, so a clip or rotation
// set on a box() beforehand survives.
scene::Node group(scene::Group attributes, std::vector<scene::Node> children) {
  attributes.children = std::move(children);
  return {0, std::move(attributes)};
}

scene::Node image(const std::string& path, double x, double y, double w, double h) {
  scene::Image i;
  i.path = scene::SharedStr(path);
  i.x = x;
  i.y = y;
  i.width = w;
  i.height = h;
  return {0, std::move(i)};
}

scene::Scene make_scene(double w, double h, std::vector<scene::Node> children, scene::Color background) {
  scene::Scene s;
  s.width = w;
  s.height = h;
  s.fill_color = background;
  s.children = std::move(children);
  return s;
}

void expect_probes(const pixmap::Pixmap& pixmap, const std::vector<Probe>& probes, const std::string& what) {
  for (const Probe& probe : probes) {
    const Rgba8 got = pixmap.pixel(probe.x, probe.y);
    // Works on ints, so the difference can go negative before abs: 126 against 128 passes at
    // tolerance 2 and fails at 1.
    const auto near = [&](int a, int b) { return std::abs(a - b) <= probe.tolerance; };
    // A failed EXPECT_TRUE doesn't end the loop, so later probes are still checked. The unary +
    // makes the channels print as numbers instead of characters.
    EXPECT_TRUE(near(got.r, probe.expected.r) && near(got.g, probe.expected.g) &&
                near(got.b, probe.expected.b) && near(got.a, probe.expected.a))
        << what << " at (" << probe.x << ", " << probe.y << "): got (" << +got.r << ", " << +got.g << ", "
        << +got.b << ", " << +got.a << "), expected (" << +probe.expected.r << ", " << +probe.expected.g
        << ", " << +probe.expected.b << ", " << +probe.expected.a << ") within " << probe.tolerance;
  }
}

}  // namespace renderer_skia::testing
