#pragma once

// The renderer state of one PDF document and the per-node drawing.

#include "base/result.hpp"
#include "page_surface.hpp"
#include "renderer_core/cairo_handles.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/image_placement.hpp"
#include "renderer_core/scene.hpp"
#include "text.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace renderer_pdf {

using renderer_core::image_placement::ImagePlacement;

/// The picture as a writer image, or null when its buffer does not match its size or it is too large.
/// Pixels decoded from a complete JPEG file keep that file as the image's data.
[[nodiscard]] renderer_core::cairo::SurfacePtr to_writer_image(
    const renderer_core::image_cache::RawPixmap& pixmap);

/// The opacity difference from 1 below which a picture is drawn without a transparency group.
inline constexpr float kOpaqueTolerance = 0.0001f;

class PdfRenderer {
 public:
  /// Draws `node` and its whole subtree onto the page. `transform` maps the node's coordinates into the
  /// surface's current ones (callers pass the identity: group transforms are pushed onto the surface);
  /// `opacity` is the inherited factor. What cannot be drawn is skipped silently, and the surface's stack
  /// is left as it was. Deep subtrees are walked without recursion. Fails, stopping at once, only when a
  /// text node finds the process resources uninitialised (see render_text_lines).
  [[nodiscard]] base::Status render_node(PageSurface& surface, const renderer_core::scene::Node& node,
                                         const AffineTransform& transform, float opacity);
  /// The same for sibling nodes, drawn in z order.
  [[nodiscard]] base::Status render_children(PageSurface& surface,
                                             std::span<const renderer_core::scene::Node> nodes,
                                             const AffineTransform& transform, float opacity);

  /// Draws a raster picture (premultiplied RGBA) at the placement's offset, stretched to its drawn size
  /// (its pixel size times the placement's scale, not the node's box), under `transform` (the image node's
  /// N), faded by `opacity` through a transparency group. The picture is embedded at the first drawing of
  /// `key` in the document; later drawings of the key use that image and ignore `pixmap`.
  void draw_raster_pixmap(PageSurface& surface, const std::string& key,
                          const renderer_core::image_cache::RawPixmap& pixmap,
                          const ImagePlacement& placement, float opacity, const AffineTransform& transform);

  /// Parses `bytes` as SVG again (with the process resources' font database) and draws it as vectors,
  /// stretched from its own size to its drawn size (its own size times the placement's scale) at the
  /// placement's offset. A parse failure draws nothing and is reported only as the warning "SVG re-parse
  /// for PDF failed: {}". A drawing the SVG library cannot make (or crashes on) is left out with a warning
  /// that names `path`. Faded, the picture's links are left out: the writer cannot tag them in a group.
  static void draw_svg_bytes(PageSurface& surface, std::string_view bytes, const ImagePlacement& placement,
                             const AffineTransform& transform, float opacity, std::string_view path = "(data)");

  /// The embedded images of the document by image key; an entry is made at the first drawing of its key
  /// and used for every later one.
  std::unordered_map<std::string, renderer_core::cairo::SurfacePtr> images;
  /// The pictures of the colour glyphs and the glyph outlines drawn in the document.
  DocumentText text;

 private:
  class PageScene;

  /// An image node under its node transform N.
  void draw_image(PageSurface& surface, const renderer_core::scene::Image& image, const AffineTransform& n,
                  float opacity);
  /// A rect, ellipse, path, text or image node under its node transform.
  [[nodiscard]] base::Status draw_leaf(PageSurface& surface, const renderer_core::scene::Node& node,
                                       const AffineTransform& n, float opacity);
};

}  // namespace renderer_pdf
