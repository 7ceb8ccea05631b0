#pragma once

// Image placement, shared by the raster and the PDF renderer: how an image fits its node's box (with or
// without keeping its aspect), and which pictures an image node draws: the whole picture, every layer of
// an OpenRaster stack, or a walk over the layer names with hidden layers, per-layer alpha and per-layer
// offsets. Pure decisions; the renderers only draw what this lists.

#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace renderer_core::image_placement {

using transform::AffineTransform;

/// A point (u, v) of the picture, in its natural units (pixels, or SVG user units), lands at
/// (offset_x + scale_x·u, offset_y + scale_y·v) in the image node's frame; width and height are the
/// node's box. Every field is finite; the scales and the box are positive.
struct ImagePlacement {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;

  /// T(offset_x, offset_y) ∘ S(scale_x, scale_y): picture units to node units.
  [[nodiscard]] AffineTransform picture_to_node() const;
  /// The size of the drawn picture in node units: `natural` times the scale.
  [[nodiscard]] image_cache::ImageSize drawn_size(image_cache::ImageSize natural) const;

  friend bool operator==(const ImagePlacement&, const ImagePlacement&) = default;
};

/// Fits a picture of size `natural` into a box of `width` by `height` node units. With `keep_aspect` the
/// scale is the smaller ratio of box to picture (a NaN horizontal ratio yields to the vertical one) and
/// the picture is centred; otherwise it is stretched to the box. Nothing is drawn (nullopt) when a side
/// of the box or of the picture is not positive, or when the scale or offset comes out not finite (a NaN
/// or infinite size).
[[nodiscard]] std::optional<ImagePlacement> place_image(float width, float height,
                                                        image_cache::ImageSize natural, bool keep_aspect);

/// One raster picture (PNG or JPEG) or one OpenRaster layer to draw, under the node transform N.
struct RasterDraw {
  const image_cache::RawPixmap* pixmap = nullptr;
  /// The OpenRaster layer drawn (its name keys the picture), or null for a PNG or JPEG picture.
  const image_cache::OraLayer* layer = nullptr;
  /// For a layer, the offset already includes the layer's position (scaled) and its extra offset (not).
  /// The scale maps the pixmap's pixels, so that a picture reduced when decoded covers its whole size.
  ImagePlacement placement;
  float alpha = 1.0f;

  /// The pixmap's pixel size times the placement's scale.
  [[nodiscard]] image_cache::ImageSize drawn_size() const;
};

/// One SVG picture to draw: the whole document, or the document of one layer with every other labelled
/// top-level group hidden. It is drawn under N ∘ T(extra_x, extra_y): a layer's extra offset is in node
/// units, before the node transform and not scaled with the picture.
struct SvgDraw {
  /// Owns `document`: the image itself or the layer variant from the image cache.
  image_cache::ImageRef holder;
  const image_cache::SvgDocument* document = nullptr;
  /// The layer drawn alone, or nullopt for the whole document. Points into the plan's image.
  std::optional<std::string_view> layer;
  ImagePlacement placement;  ///< that of the whole picture, also for a layer
  float extra_x = 0.0f;
  float extra_y = 0.0f;
  float alpha = 1.0f;

  /// N ∘ T(extra_x, extra_y).
  [[nodiscard]] AffineTransform transform(const AffineTransform& node_transform) const;
  /// The document's natural size times the placement's scale.
  [[nodiscard]] image_cache::ImageSize drawn_size() const;
};

using ImageDraw = std::variant<RasterDraw, SvgDraw>;

/// The drawings of one image node, in drawing order.
struct ImagePlan {
  /// Keeps every picture and name the drawings point at alive for as long as the plan lives.
  image_cache::ImageRef image;
  std::vector<ImageDraw> draws;
};

/// Loads the node's image through the image cache and lists what it draws; `opacity` is the inherited
/// opacity, so each drawing's alpha is opacity × alpha of the node (× alpha of the layer). Empty when the
/// image does not load or does not fit (see place_image). A layer named in `hidden_layers`, a layer whose
/// alpha is not positive, a layer whose offset is not finite, and a name without an OpenRaster layer or
/// an SVG layer document are left out, so every offset in the drawings is finite.
/// Takes the image-cache lock (SVG layer documents are parsed on their first use).
[[nodiscard]] ImagePlan plan_image(const scene::Image& node, float opacity);

}  // namespace renderer_core::image_placement
