#include "canvas.hpp"

#include "base/overloaded.hpp"
#include "pixmap_impl.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_skia::render {

namespace path_utils = renderer_core::path_utils;
namespace render_rules = renderer_core::render_rules;
using renderer_core::scene::Color;

constexpr float kMiterLimit = 4.0f;

base::Result<Canvas> Canvas::create(pixmap::Pixmap& target) {
  return create_part(target, 0, 0,
                     {0, 0, static_cast<float>(target.width()), static_cast<float>(target.height())});
}

base::Result<Canvas> Canvas::create_part(pixmap::Pixmap& target, std::int32_t left, std::int32_t top,
                                         const render_rules::DeviceArea& picture) {
  // The rasteriser shifts by the offset exactly, so a part draws the pixels the whole picture would.
  cairo_surface_set_device_offset(target.impl().get(), -static_cast<double>(left), -static_cast<double>(top));
  renderer_core::cairo::ContextPtr cr{cairo_create(target.impl().get())};
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    return base::fail(std::string("cannot create a drawing context: ") +
                      cairo_status_to_string(cairo_status(cr.get())));
  // The defaults are right today, but the renderer's output must not depend on them.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_set_miter_limit(cr.get(), kMiterLimit);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
  cairo_set_dash(cr.get(), nullptr, 0, 0.0);
  return Canvas(target, std::move(cr), left, top, picture);
}

Color checked_color(const Color& c) {
  const auto ok = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
  if (ok(c.r) && ok(c.g) && ok(c.b) && ok(c.a)) return c;
  return Color{0, 0, 0, 1};
}

float effective_alpha(float alpha, float factor) {
  const float product = alpha * factor;
  // A product beyond the float range is clamped as a large one is, as the PDF renderer clamps it.
  if (std::isnan(product)) return 0.0f;
  return std::clamp(product, 0.0f, 1.0f);
}

void set_matrix(cairo_t* cr, const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.e, t.f);
  cairo_set_matrix(cr, &m);
}

namespace {

// Paints the current path of `cr` as `plan` says: `draw` for the path as it is under `t`, or the plan's
// own device path under the identity.
template <class Draw>
void paint_planned(cairo_t* cr, const render_rules::DrawPlan& plan, const DrawablePath& path,
                   const AffineTransform& t, const Color& color, float alpha, Draw&& draw) {
  using Kind = render_rules::DrawPlan::Kind;
  if (plan.kind == Kind::nothing) return;
  if (plan.kind == Kind::as_is) {
    set_matrix(cr, t);
    append_path(cr, path);
  } else {
    cairo_identity_matrix(cr);
    append_path(cr, plan.device_path);
  }
  cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
  draw(plan.kind);
}

}  // namespace

void fill_path(Canvas& canvas, const DrawablePath& path, const Color& color, float alpha,
               const AffineTransform& t) {
  if (alpha <= 0.0f || !render_rules::is_invertible(t)) return;
  cairo_t* cr = canvas.cr();
  paint_planned(cr, render_rules::plan_fill(path, t, canvas.area()), path, t, color, alpha,
                [&](auto) { cairo_fill(cr); });
}

void stroke_path(Canvas& canvas, const DrawablePath& path, const Color& color, float alpha, float width,
                 const AffineTransform& t) {
  // NaN and infinite widths have no sensible stroke; they are skipped like negative ones.
  if (!(width >= 0.0f) || !std::isfinite(width) || alpha <= 0.0f || !render_rules::is_invertible(t)) return;
  cairo_t* cr = canvas.cr();
  using Kind = render_rules::DrawPlan::Kind;
  if (width == 0.0f) {
    // The rasteriser draws nothing at width 0; a hairline is one device pixel wide whatever the transform.
    const auto device = render_rules::transformed_path(path, t);
    if (!device) return;
    const AffineTransform identity = AffineTransform::identity();
    paint_planned(cr, render_rules::plan_hairline(*device, identity, canvas.area()), *device, identity, color,
                  alpha, [&](Kind) {
                    cairo_set_line_width(cr, 1.0);
                    cairo_stroke(cr);
                  });
    return;
  }
  paint_planned(cr, render_rules::plan_stroke(path, t, width, kMiterLimit, canvas.area()), path, t, color,
                alpha, [&](Kind kind) {
                  if (kind == Kind::device_fill) return (void)cairo_fill(cr);
                  cairo_set_line_width(cr, width);
                  cairo_stroke(cr);
                });
}

}  // namespace renderer_skia::render
