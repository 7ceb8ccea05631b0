#pragma once

// The drawing surface of one PDF page: a graphics-state stack of transforms, clip paths and opacities over
// the writer's context, and fills, strokes and images drawn in the current coordinates.

#include "renderer_core/cairo_handles.hpp"
#include "renderer_core/render_bounds.hpp"
#include "renderer_core/render_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace renderer_pdf {

using renderer_core::render_rules::DrawablePath;
using renderer_core::transform::AffineTransform;

/// A colour as the PDF renderer writes it: 8-bit channels.
struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

/// The surface starts at the page's own coordinates: origin at the top-left corner, y downwards, one
/// unit per point. Every push is undone by one pop, in reverse order. The context must outlive it.
/// Fills and strokes are planned against the page (renderer_core::render_rules::plan_fill and its kin),
/// so that no drawing hands the writer geometry it gives up on.
class PageSurface {
 public:
  PageSurface(cairo_t* cr, renderer_core::render_rules::DeviceArea page) : cr_(cr), page_(page) {}
  PageSurface(const PageSurface&) = delete;
  PageSurface& operator=(const PageSurface&) = delete;

  /// Concatenates `t` with the current transform (t applies first). Refused, pushing nothing, when `t` or
  /// the product is not finite and invertible: the writer would stop drawing the whole page on such a
  /// matrix, and what it would map has no area anyway.
  [[nodiscard]] bool push_transform(const AffineTransform& t);
  /// Intersects the clip with `path` (non-zero rule) in the current coordinates.
  void push_clip(const DrawablePath& path);
  /// Wraps what is drawn until the matching pop in a transparency group of constant `opacity` (in [0, 1]).
  void push_opacity(float opacity);
  void pop();
  [[nodiscard]] std::size_t depth() const { return stack_.size(); }

  /// Fills with the non-zero rule; `opacity` in [0, 1].
  void fill_path(const DrawablePath& path, Rgb8 colour, float opacity);
  /// Strokes with miter limit 10, butt caps, miter joins and no dash. A width of 0 is the thinnest line a
  /// viewer draws; a negative width, or one that is not finite, draws nothing.
  void stroke_path(const DrawablePath& path, Rgb8 colour, float opacity, float width);
  /// True when a stroke of `width` along `path` in the current coordinates lies within the writer's reach.
  [[nodiscard]] bool stroke_within_reach(const DrawablePath& path, float width) const;
  /// Draws `image` stretched over (0, 0)–(width, height), without a sampling hint, faded by `opacity` (in
  /// [0, 1]). The image is embedded once per document however often it is drawn; `image` must live until
  /// the page is finished.
  void draw_image(cairo_surface_t* image, float width, float height, float opacity = 1.0f);

  /// The context with the current transform set, for drawers of their own (SVG). They must leave the
  /// context's state as they found it.
  [[nodiscard]] cairo_t* prepared_context();
  [[nodiscard]] cairo_t* context() const { return cr_; }
  /// The page's area in its own coordinates.
  [[nodiscard]] const renderer_core::render_rules::DeviceArea& page() const { return page_; }

 private:
  enum class Kind : std::uint8_t { transform, clip, opacity };
  struct Entry {
    Kind kind;
    float opacity;       // of an opacity entry
    cairo_matrix_t ctm;  // the transform in force while this entry is on top
  };

  [[nodiscard]] cairo_matrix_t current() const;
  void apply_current();

  // Sets the path to draw as `plan` says; false when nothing shows.
  [[nodiscard]] bool set_planned_path(const renderer_core::render_rules::DrawPlan& plan,
                                      const DrawablePath& path);

  cairo_t* cr_;
  renderer_core::render_rules::DeviceArea page_;
  // The writer's own state stack is used only where it must be (clips, groups), so a long chain of
  // nested groups costs a few words per level.
  std::vector<Entry> stack_;
};

/// Pops on destruction what a successful push put on the surface.
class PopGuard {
 public:
  PopGuard() = default;
  explicit PopGuard(PageSurface& surface) : surface_(&surface) {}
  PopGuard(PopGuard&& other) noexcept : surface_(std::exchange(other.surface_, nullptr)) {}
  PopGuard& operator=(PopGuard&& other) noexcept {
    if (this != &other) {
      release();
      surface_ = std::exchange(other.surface_, nullptr);
    }
    return *this;
  }
  ~PopGuard() { release(); }
  explicit operator bool() const { return surface_ != nullptr; }

 private:
  void release() {
    if (surface_) std::exchange(surface_, nullptr)->pop();
  }
  PageSurface* surface_ = nullptr;
};

/// push_transform with a guard; an empty guard when the transform was refused.
[[nodiscard]] PopGuard push_transform_guarded(PageSurface& surface, const AffineTransform& t);

}  // namespace renderer_pdf
