#include "canvas.hpp"

#include "base/overloaded.hpp"
#include "pixmap_impl.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_skia::render {

namespace path_utils = renderer_core::path_utils;
namespace render_rules = renderer_core::render_rules;
using renderer_core::scene::Color;

base::Result<Canvas> Canvas::create(pixmap::Pixmap& target) {
  detail::ContextPtr cr{cairo_create(target.impl().get())};
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    return base::fail(std::string("cannot create a drawing context: ") +
                      cairo_status_to_string(cairo_status(cr.get())));
  // The defaults are right today, but the renderer's output must not depend on them.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_set_miter_limit(cr.get(), 4.0);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
  cairo_set_dash(cr.get(), nullptr, 0, 0.0);
  return Canvas(target, std::move(cr));
}

Color checked_color(const Color& c) {
  const auto ok = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
  if (ok(c.r) && ok(c.g) && ok(c.b) && ok(c.a)) return c;
  return Color{0, 0, 0, 1};
}

float effective_alpha(float alpha, float factor) {
  const float product = alpha * factor;
  if (!std::isfinite(product)) return 0.0f;
  return std::clamp(product, 0.0f, 1.0f);
}

void set_matrix(cairo_t* cr, const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.e, t.f);
  cairo_set_matrix(cr, &m);
}

void append_path(cairo_t* cr, const DrawablePath& path) {
  cairo_new_path(cr);
  // Tracked here because a quadratic needs its start point to become a cubic, in the path's own units.
  render_rules::Point current{};
  render_rules::Point subpath_start{};
  for (const auto& verb : path.verbs) {
    std::visit(
        base::Overloaded{[&](const path_utils::MoveVerb& v) {
                           cairo_move_to(cr, v.to.x, v.to.y);
                           current = subpath_start = v.to;
                         },
                         [&](const path_utils::LineVerb& v) {
                           cairo_line_to(cr, v.to.x, v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::QuadVerb& v) {
                           const double c1x = current.x + 2.0 / 3.0 * (double{v.control.x} - current.x);
                           const double c1y = current.y + 2.0 / 3.0 * (double{v.control.y} - current.y);
                           const double c2x = v.to.x + 2.0 / 3.0 * (double{v.control.x} - v.to.x);
                           const double c2y = v.to.y + 2.0 / 3.0 * (double{v.control.y} - v.to.y);
                           cairo_curve_to(cr, c1x, c1y, c2x, c2y, v.to.x, v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::CubicVerb& v) {
                           cairo_curve_to(cr, v.control1.x, v.control1.y, v.control2.x, v.control2.y, v.to.x,
                                          v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::CloseVerb&) {
                           cairo_close_path(cr);
                           current = subpath_start;
                         }},
        verb);
  }
}

void fill_path(Canvas& canvas, const DrawablePath& path, const Color& color, float alpha,
               const AffineTransform& t) {
  if (alpha <= 0.0f || !render_rules::is_invertible(t)) return;
  cairo_t* cr = canvas.cr();
  set_matrix(cr, t);
  append_path(cr, path);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
  cairo_fill(cr);
}

void stroke_path(Canvas& canvas, const DrawablePath& path, const Color& color, float alpha, float width,
                 const AffineTransform& t) {
  // NaN and infinite widths have no sensible stroke; they are skipped like negative ones.
  if (!(width >= 0.0f) || !std::isfinite(width) || alpha <= 0.0f || !render_rules::is_invertible(t)) return;
  cairo_t* cr = canvas.cr();
  if (width == 0.0f) {
    // The rasteriser draws nothing at width 0; a hairline is one device pixel wide whatever the transform.
    const auto device = render_rules::transformed_path(path, t);
    if (!device) return;
    cairo_identity_matrix(cr);
    append_path(cr, *device);
    cairo_set_line_width(cr, 1.0);
  } else {
    set_matrix(cr, t);
    append_path(cr, path);
    cairo_set_line_width(cr, width);
  }
  cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
  cairo_stroke(cr);
}

}  // namespace renderer_skia::render
