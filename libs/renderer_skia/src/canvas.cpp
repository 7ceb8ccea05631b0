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
