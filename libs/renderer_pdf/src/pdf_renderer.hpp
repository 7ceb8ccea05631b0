#pragma once

// The renderer state of one PDF document and the per-node drawing.

#include "cairo_handles.hpp"
#include "page_surface.hpp"
#include "renderer_core/scene.hpp"

#include <string>
#include <unordered_map>

namespace renderer_pdf {

class PdfRenderer {
 public:
  /// Draws `node` and its whole subtree onto the page. `transform` maps the node's coordinates into the
  /// surface's current ones (callers pass the identity: group transforms are pushed onto the surface);
  /// `opacity` is the inherited factor. What cannot be drawn is skipped silently, and the surface's stack
  /// is left as it was. Deep subtrees are walked without recursion.
  void render_node(PageSurface& surface, const renderer_core::scene::Node& node,
                   const AffineTransform& transform, float opacity);

  /// The embedded images of the document by image key; an entry is made at the first drawing of its key
  /// and used for every later one.
  std::unordered_map<std::string, detail::SurfacePtr> images;

 private:
  void draw_leaf(PageSurface& surface, const renderer_core::scene::Node& node,
                 const AffineTransform& transform, float opacity);
};

}  // namespace renderer_pdf
