#pragma once

// Drawing onto a pixmap: a rasteriser context with every setting the renderer relies on made explicit,
// and the colour and opacity rules that every raster drawing applies.

#include "base/result.hpp"
#include "renderer_core/cairo_handles.hpp"
#include "renderer_core/cairo_path.hpp"
#include "renderer_core/render_bounds.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_skia/pixmap.hpp"

namespace renderer_skia::render {

using renderer_core::render_rules::AffineTransform;
using renderer_core::render_rules::DrawablePath;

/// A drawing context on one pixmap. The pixmap must outlive it. A pixmap may hold only a part of the
/// picture drawn, its top-left pixel at (left, top) of the picture: drawings then use the picture's
/// coordinates all the same.
class Canvas {
 public:
  [[nodiscard]] static base::Result<Canvas> create(pixmap::Pixmap& target);
  /// A canvas on `target` as the part from (left, top) of the picture that covers `picture`.
  [[nodiscard]] static base::Result<Canvas> create_part(
      pixmap::Pixmap& target, std::int32_t left, std::int32_t top,
      const renderer_core::render_rules::DeviceArea& picture);

  [[nodiscard]] cairo_t* cr() const { return cr_.get(); }
  [[nodiscard]] pixmap::Pixmap& pixmap() const { return *pixmap_; }
  /// The whole picture the canvas draws a part of (its pixmap's area for a canvas of the whole).
  [[nodiscard]] const renderer_core::render_rules::DeviceArea& picture() const { return picture_; }
  /// The part of the picture the pixmap holds, in the picture's coordinates.
  [[nodiscard]] renderer_core::render_rules::DeviceArea area() const {
    return {static_cast<float>(left_), static_cast<float>(top_), static_cast<float>(left_ + pixmap_->width()),
            static_cast<float>(top_ + pixmap_->height())};
  }

 private:
  Canvas(pixmap::Pixmap& target, renderer_core::cairo::ContextPtr cr, std::int32_t left, std::int32_t top,
         const renderer_core::render_rules::DeviceArea& picture)
      : pixmap_(&target), cr_(std::move(cr)), left_(left), top_(top), picture_(picture) {}

  pixmap::Pixmap* pixmap_;
  renderer_core::cairo::ContextPtr cr_;
  std::int32_t left_ = 0, top_ = 0;
  renderer_core::render_rules::DeviceArea picture_;
};

/// The colour check: a colour whose four channels are finite and within [0, 1] passes; any other becomes
/// opaque black as a whole.
[[nodiscard]] renderer_core::scene::Color checked_color(const renderer_core::scene::Color& c);

/// The product of an alpha and a factor in single precision, 0 when not finite, clamped to [0, 1].
[[nodiscard]] float effective_alpha(float alpha, float factor);

/// Sets the context's matrix. Only call it with a matrix that render_rules::is_invertible accepts: any
/// other puts the context into a permanent error state.
void set_matrix(cairo_t* cr, const AffineTransform& t);

using renderer_core::cairo_path::append_path;

/// Fills `path` under `t`, non-zero winding, with a colour that has passed the check and an alpha already
/// made effective. Skips what cannot be drawn (a matrix that is not invertible, an alpha of 0).
void fill_path(Canvas& canvas, const DrawablePath& path, const renderer_core::scene::Color& color,
               float alpha, const AffineTransform& t);

/// Strokes `path` under `t` with miter limit 4, butt caps, miter joins and no dashes. A width of 0 draws a
/// hairline one pixel wide; a negative or non-finite width draws nothing.
void stroke_path(Canvas& canvas, const DrawablePath& path, const renderer_core::scene::Color& color,
                 float alpha, float width, const AffineTransform& t);

}  // namespace renderer_skia::render
