/*
 * Turns rect, ellipse and path nodes into drawable paths and paints them through one shared
 * fill-and-stroke step. Rects and ellipses are built from their size alone, so the transform
 * passed in places them; path nodes are built from their cropped children. A node whose path
 * cannot be built draws nothing.
 */
#include "shapes.hpp"

namespace renderer_skia::render {

namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;

namespace {

// Measured in the path's own units, before the transform: a horizontal line has height 0, so it
// gets no fill at any scale.
constexpr float kMinFillExtent = 1.0f / 4096.0f;

}  // namespace

void fill_and_stroke(const DrawablePath& path, const scene::Style& style, Canvas& canvas,
                     const AffineTransform& t, float opacity) {
  // Scales each paint's own alpha separately, so fill and stroke are not faded as one group.
  const float m = render_rules::alpha_factor(style.alpha) * opacity;
  if (style.fill_color && path.bounds.width() > kMinFillExtent && path.bounds.height() > kMinFillExtent) {
    const scene::Color color = checked_color(*style.fill_color);
    fill_path(canvas, path, color, effective_alpha(color.a, m), t);
  }
  if (style.stroke_color) {
    const scene::Color color = checked_color(*style.stroke_color);
    stroke_path(canvas, path, color, effective_alpha(color.a, m), static_cast<float>(style.stroke_width), t);
  }
}

void draw_rect(const scene::Rect& rect, Canvas& canvas, const AffineTransform& n, float opacity) {
  const float w = static_cast<float>(rect.width);
  const float h = static_cast<float>(rect.height);
  // Tests the narrowed floats the path is built from; one failing side drops the stroke too.
  if (!render_rules::is_drawable_extent(w) || !render_rules::is_drawable_extent(h)) return;
  if (const auto path = render_rules::rect_path(w, h)) fill_and_stroke(*path, rect.style, canvas, n, opacity);
}

void draw_ellipse(const scene::Ellipse& ellipse, Canvas& canvas, const AffineTransform& n, float opacity) {
  const float w = static_cast<float>(ellipse.width);
  const float h = static_cast<float>(ellipse.height);
  if (!render_rules::is_drawable_extent(w) || !render_rules::is_drawable_extent(h)) return;
  if (const auto path = render_rules::ellipse_path(w, h))
    fill_and_stroke(*path, ellipse.style, canvas, n, opacity);
}

void draw_path(const scene::Path& path, Canvas& canvas, const AffineTransform& parent, float opacity) {
  const auto verbs =
      renderer_core::path_utils::build_cropped_path_verbs(path.children, path.crop_start, path.crop_end);
  // No extent check here, so a flat path can still be stroked.
  if (const auto built = render_rules::build_path(verbs))
    fill_and_stroke(*built, path.style, canvas, parent, opacity);
}

}  // namespace renderer_skia::render
