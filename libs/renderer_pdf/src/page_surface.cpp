#include "page_surface.hpp"

#include "renderer_core/cairo_path.hpp"

#include <cmath>

namespace renderer_pdf {

using renderer_core::cairo_path::append_path;

namespace {

// So small that the writer prints it as 0, the PDF's own hairline.
constexpr float kHairlineWidth = 1e-20f;
constexpr float kMiterLimit = 10.0f;

// The writer accepts a matrix when it and the product with the current one are invertible; it inverts
// them, so their inverses must be finite too.
bool usable(const cairo_matrix_t& m) {
  for (double v : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0})
    if (!std::isfinite(v)) return false;
  const double det = m.xx * m.yy - m.yx * m.xy;
  if (!std::isfinite(det) || det == 0.0) return false;
  const double inv = 1.0 / det;
  for (double v : {m.yy * inv, m.yx * inv, m.xy * inv, m.xx * inv, (m.xy * m.y0 - m.yy * m.x0) * inv,
                   (m.yx * m.x0 - m.xx * m.y0) * inv})
    if (!std::isfinite(v)) return false;
  return true;
}

AffineTransform to_affine(const cairo_matrix_t& m) {
  return {static_cast<float>(m.xx), static_cast<float>(m.yx), static_cast<float>(m.xy),
          static_cast<float>(m.yy), static_cast<float>(m.x0), static_cast<float>(m.y0)};
}

cairo_matrix_t to_cairo(const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.e, t.f);
  return m;
}

void set_source(cairo_t* cr, Rgb8 colour, float opacity) {
  cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, opacity);
}

void paint_image(cairo_t* cr, cairo_surface_t* image, float opacity) {
  cairo_set_source_surface(cr, image, 0, 0);
  // The writer marks every image with an interpolation flag; "false" is the format's default, so the
  // image carries no sampling hint of its own.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  if (opacity < 1.0f)
    cairo_paint_with_alpha(cr, opacity);
  else
    cairo_paint(cr);
  // Drop the source so the surface is not held past its drawing.
  cairo_set_source_rgb(cr, 0, 0, 0);
}

}  // namespace

cairo_matrix_t PageSurface::current() const {
  if (!stack_.empty()) return stack_.back().ctm;
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  return identity;
}

void PageSurface::apply_current() {
  const cairo_matrix_t m = current();
  cairo_set_matrix(cr_, &m);
}

bool PageSurface::push_transform(const AffineTransform& t) {
  const cairo_matrix_t m = to_cairo(t);
  if (!usable(m)) return false;
  const cairo_matrix_t parent = current();
  cairo_matrix_t product;
  cairo_matrix_multiply(&product, &m, &parent);
  if (!usable(product)) return false;
  stack_.push_back(Entry{Kind::transform, 1.0f, product});
  return true;
}

void PageSurface::push_clip(const DrawablePath& path) {
  const cairo_matrix_t ctm = current();
  cairo_save(cr_);
  // Planned as a fill: a clip far beyond the page is cut to it, and one that misses it clips everything.
  if (!set_planned_path(renderer_core::render_rules::plan_fill(path, to_affine(ctm), page_), path))
    cairo_new_path(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
  stack_.push_back(Entry{Kind::clip, 1.0f, ctm});
}

void PageSurface::push_opacity(float opacity) {
  const cairo_matrix_t ctm = current();
  // The group is composited in device space when popped; both ends must see the same matrix.
  cairo_identity_matrix(cr_);
  cairo_push_group(cr_);
  stack_.push_back(Entry{Kind::opacity, opacity, ctm});
}

void PageSurface::pop() {
  const Entry entry = stack_.back();
  stack_.pop_back();
  switch (entry.kind) {
    case Kind::transform:
      break;
    case Kind::clip:
      cairo_restore(cr_);
      break;
    case Kind::opacity:
      cairo_identity_matrix(cr_);
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, entry.opacity);
      break;
  }
}

bool PageSurface::set_planned_path(const renderer_core::render_rules::DrawPlan& plan,
                                   const DrawablePath& path) {
  using Kind = renderer_core::render_rules::DrawPlan::Kind;
  if (plan.kind == Kind::nothing) return false;
  if (plan.kind == Kind::as_is) {
    apply_current();
    append_path(cr_, path);
  } else {
    cairo_identity_matrix(cr_);  // the page's own coordinates
    append_path(cr_, plan.device_path);
  }
  return true;
}

void PageSurface::fill_path(const DrawablePath& path, Rgb8 colour, float opacity) {
  if (!set_planned_path(renderer_core::render_rules::plan_fill(path, to_affine(current()), page_), path))
    return;
  set_source(cr_, colour, opacity);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

void PageSurface::stroke_path(const DrawablePath& path, Rgb8 colour, float opacity, float width) {
  if (!std::isfinite(width)) return;
  // The writer leaves zero-width strokes out, where PDF draws them as the thinnest line a device can
  // show (as the raster renderer draws its one-pixel hairline). A width far below any device pixel is
  // written instead; negative widths stay, and the writer draws nothing for them.
  namespace render_rules = renderer_core::render_rules;
  const AffineTransform t = to_affine(current());
  const auto plan = width == 0.0f ? render_rules::plan_hairline(path, t, page_)
                                  : render_rules::plan_stroke(path, t, width, kMiterLimit, page_);
  if (!set_planned_path(plan, path)) return;
  set_source(cr_, colour, opacity);
  if (plan.kind == render_rules::DrawPlan::Kind::device_fill) {
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
    return;
  }
  if (width == 0.0f) width = kHairlineWidth;
  cairo_set_line_width(cr_, width);
  cairo_set_miter_limit(cr_, kMiterLimit);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  cairo_set_dash(cr_, nullptr, 0, 0.0);
  cairo_stroke(cr_);
}

bool PageSurface::stroke_within_reach(const DrawablePath& path, float width) const {
  return renderer_core::render_rules::stroke_within_reach(path, to_affine(current()), width, kMiterLimit);
}

void PageSurface::draw_image(cairo_surface_t* image, float width, float height, float opacity) {
  const int pixels_wide = cairo_image_surface_get_width(image);
  const int pixels_high = cairo_image_surface_get_height(image);
  if (pixels_wide <= 0 || pixels_high <= 0) return;
  cairo_matrix_t stretch;
  cairo_matrix_init_scale(&stretch, double{width} / pixels_wide, double{height} / pixels_high);
  const cairo_matrix_t ctm = current();
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &stretch, &ctm);
  if (!usable(stretch) || !usable(m) ||
      !renderer_core::render_rules::picture_in_reach(pixels_wide, pixels_high, to_affine(m), page_))
    return;
  cairo_set_matrix(cr_, &m);
  // A second drawing in one resource scope makes the writer name the image again; the finished document
  // drops the repeated name (pdf.cpp), and the image itself is embedded once.
  paint_image(cr_, image, opacity);
}

cairo_t* PageSurface::prepared_context() {
  apply_current();
  return cr_;
}

PopGuard push_transform_guarded(PageSurface& surface, const AffineTransform& t) {
  if (!surface.push_transform(t)) return PopGuard{};
  return PopGuard{surface};
}

}  // namespace renderer_pdf
