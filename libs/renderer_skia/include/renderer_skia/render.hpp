#pragma once

// The raster renderer: a scene tree drawn into a pixmap at a scale, or fitted into a fixed resolution.

#include "base/pages.hpp"
#include "base/result.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"
#include "renderer_skia/pixmap.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace renderer_skia::render {

using pixmap::Pixmap;

/// Syntax highlighting of a text node: its `sh_language`, and its `sh_theme` or "InspiredGitHub".
struct HighlightRequest {
  std::string_view language;
  std::string_view theme;
};

/// Whether the picture of a scene this large at `scale` is within the pixmap limits, so that rendering it
/// can fail with "invalid scene dimensions" only for want of memory.
[[nodiscard]] bool scene_size_in_range(double width, double height, float scale);

/// The width and height in pixels of the picture that render_scene makes of a scene this large at `scale`.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> scene_pixel_size(double width, double height,
                                                                       float scale);

/// Keeps no state: every call allocates its own pixmaps, so any number of threads may render at once
/// (FrameBuffers keeps them for a worker instead).
class RasterRenderer {
 public:
  /// A new pixmap of round(width × scale) by round(height × scale) pixels (single precision, NaN and
  /// negative sizes giving 0, and 0 becoming 1) holding the background and the scene's children drawn
  /// under S(scale, scale). Fails with "invalid scene dimensions" when that pixmap cannot be made (a side
  /// above 32767 pixels or more than 2^28 pixels in all), with "offscreen pixmap" when a clipped group's
  /// offscreen cannot be had, with "drawing failed: {reason}" when the rasteriser gives up on a drawing
  /// (for want of memory), and as render_text_lines does for a text node.
  [[nodiscard]] static base::Result<Pixmap> render_scene(const renderer_core::scene::Scene& scene,
                                                         float scale);

  /// Draws sibling nodes onto `pixmap` in z order under the parent transform and the inherited opacity.
  /// Nodes that cannot be drawn are skipped silently; the walk keeps its state on the heap, so nesting
  /// depth is bounded by memory only. Fails when memory for a drawing context or an offscreen runs out, and
  /// as render_text_lines does for a text node.
  [[nodiscard]] static base::Status render_children(
      std::span<const renderer_core::scene::Node> nodes, Pixmap& pixmap,
      const renderer_core::transform::AffineTransform& transform, float opacity);

  /// Draws the lines of one text node (its top-level children) onto `pixmap` under the node transform,
  /// stacked downwards by their heights; a line without spans takes no room. Each glyph is filled with
  /// its span's fill, or with its syntax colour when highlighting and the span's fill is inherited, and
  /// stroked with its span's stroke. Fails with "renderer_core::Resources::init() must be called before
  /// rendering" when the process resources are missing, and when memory for a drawing context runs out.
  [[nodiscard]] static base::Status render_text_lines(
      std::span<const renderer_core::scene::TextChild> lines, Pixmap& pixmap,
      const renderer_core::transform::AffineTransform& transform, std::optional<HighlightRequest> highlight,
      float opacity);
};

/// Exactly `width` by `height` pixels: the scene scaled by the smaller of the two ratios (a NaN ratio
/// yields to the other), centred on opaque black; the scene's own pixmap when it already has that size.
/// Fails with "invalid target resolution" when the black canvas is needed and cannot be made, and as
/// render_scene does.
[[nodiscard]] base::Result<Pixmap> render_scene_fitted(const renderer_core::scene::Scene& scene,
                                                       std::uint32_t width, std::uint32_t height);

/// The memory of the clipped groups' offscreens at one nesting depth, kept from frame to frame: it grows
/// to the largest clip drawn at that depth.
struct OffscreenMemory {
  base::pages::PageBuffer memory;
  std::optional<Pixmap> view;  // over `memory`, while a clipped group draws into it
};

/// The pixmaps one worker draws its frames into, kept from frame to frame while the frame size stays the
/// same, so a frame costs no fresh frame-sized memory (which the system hands out zeroed, page by page).
/// The pixels are those the free functions produce. A frame that fails lets all of them go, so that no
/// later frame inherits a pixmap the rasteriser has given up on. Not thread-safe: one per worker.
class FrameBuffers {
 public:
  /// As RasterRenderer::render_scene. The pixmap belongs to this object and holds its pixels until the
  /// next call.
  [[nodiscard]] base::Result<const Pixmap*> render_scene(const renderer_core::scene::Scene& scene,
                                                         float scale);

  /// As render_scene_fitted, with the pixmap held as render_scene's is.
  [[nodiscard]] base::Result<const Pixmap*> render_scene_fitted(const renderer_core::scene::Scene& scene,
                                                                std::uint32_t width, std::uint32_t height);

 private:
  void clear();

  std::optional<Pixmap> scene_;
  std::optional<Pixmap> fitted_;
  std::deque<OffscreenMemory> offscreens_;  // of clipped groups, one per nesting depth
};

}  // namespace renderer_skia::render
