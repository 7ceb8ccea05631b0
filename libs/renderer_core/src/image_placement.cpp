/*
 * Works out how an image node is drawn: which pixels or SVG document, at what scale, offset and
 * opacity. plan_image loads the picture through the image cache, fits it to the node's box with
 * place_image, then adds one drawing of the whole SVG or pixmap, or a drawing per visible layer in
 * the order of the picture's names. A plan without draws stands for an absent picture, an unusable
 * size or no visible layer alike. Raster draws point into the cached image, so the plan's `image`
 * reference has to outlive their use.
 */
#include "renderer_core/image_placement.hpp"

#include "renderer_core/render_rules.hpp"

#include <cmath>

namespace renderer_core::image_placement {

using image_cache::ImageSize;

AffineTransform ImagePlacement::picture_to_node() const {
  return {scale_x, 0, 0, scale_y, offset_x, offset_y};
}

ImageSize ImagePlacement::drawn_size(ImageSize natural) const {
  return {natural.width * scale_x, natural.height * scale_y};
}

// Multiplies the stored, possibly reduced pixel size by a placement that for_pixels has already
// enlarged to match, so the result is the size the whole picture covers.
ImageSize RasterDraw::drawn_size() const {
  if (!pixmap) return {};
  return placement.drawn_size({static_cast<float>(pixmap->width), static_cast<float>(pixmap->height)});
}

// The layer's shift stays apart from `placement` here, whereas add_ora_draw folds it into the
// placement's offset.
AffineTransform SvgDraw::transform(const AffineTransform& node_transform) const {
  return AffineTransform{1, 0, 0, 1, extra_x, extra_y}.concat(node_transform);
}

ImageSize SvgDraw::drawn_size() const {
  if (!document) return {};
  return placement.drawn_size(document->size());
}

std::optional<ImagePlacement> place_image(float width, float height, ImageSize natural, bool keep_aspect) {
  // Written as "not above 0" tests would also stop NaN; these let it pass, and the finiteness test
  // below decides instead, so a NaN size draws nothing rather than reaching a renderer.
  if (width <= 0 || height <= 0 || natural.width <= 0 || natural.height <= 0) return std::nullopt;
  const float sx = width / natural.width;
  const float sy = height / natural.height;
  // With keep_aspect the smaller scale wins and the spare room is split evenly: a 50 x 50 picture
  // in a 100 x 50 box has sx = 2 and sy = 1, so s = 1 and the offsets are 25 and 0.
  ImagePlacement p;
  p.width = width;
  p.height = height;
  if (keep_aspect) {
    // std::min returns its first argument when the second is NaN, so a NaN scale on one axis
    // yields to the other. The offset of the NaN axis still comes out NaN, and the test below
    // refuses it.
    const float s = std::isnan(sx) ? sy : std::min(sx, sy);
    p.scale_x = p.scale_y = s;
    p.offset_x = (width - natural.width * s) * 0.5f;
    p.offset_y = (height - natural.height * s) * 0.5f;
  } else {
    p.scale_x = sx;
    p.scale_y = sy;
  }
  // Overflow ends here too: a box divided by a tiny natural size can give an infinite scale.
  for (float v : {p.scale_x, p.scale_y, p.offset_x, p.offset_y})
    if (!std::isfinite(v)) return std::nullopt;
  return p;
}

namespace {

bool is_hidden(const scene::Image& node, std::string_view name) {
  for (const auto& hidden : node.hidden_layers)
    if (hidden.view() == name) return true;
  return false;
}

const scene::ImageLayer* placed_layer(const scene::Image& node, std::string_view name) {
  for (const auto& layer : node.layers)
    if (layer.layer_name.view() == name) return &layer;
  return nullptr;
}

// Null is an ordinary result: decode_ora keeps the name of a layer whose pixels it could not
// decode.
const image_cache::OraLayer* stored_layer(const image_cache::OraLayers& layers, std::string_view name) {
  for (const auto& layer : layers)
    if (layer.name == name) return &layer;
  return nullptr;
}

// The placement of the pixmap's own pixels: those of a picture reduced when it was decoded each stand for
// several of the picture's, so it covers what the whole picture would.
ImagePlacement for_pixels(ImagePlacement placement, const image_cache::RawPixmap& pixmap) {
  if (pixmap.natural_width == 0 || pixmap.width == 0 || pixmap.height == 0) return placement;
  // A picture 4000 pixels wide held as 1000 gets four times the horizontal scale; the offset is in
  // node units and stays.
  placement.scale_x *= static_cast<float>(pixmap.natural_width) / static_cast<float>(pixmap.width);
  placement.scale_y *= static_cast<float>(pixmap.natural_height) / static_cast<float>(pixmap.height);
  return placement;
}

// Appends the drawing of one OpenRaster layer, unless its offset comes out not finite.
void add_ora_draw(std::vector<ImageDraw>& draws, const image_cache::OraLayer& layer, ImagePlacement placement,
                  float extra_x, float extra_y, float alpha) {
  // The layer's own position is in picture pixels and is scaled, the extra shift is in node units
  // and is not: x = 10 at scale 2 with a shift of 5 adds 25. This must use the whole picture's
  // scale, so for_pixels comes afterwards.
  placement.offset_x += static_cast<float>(layer.x) * placement.scale_x + extra_x;
  placement.offset_y += static_cast<float>(layer.y) * placement.scale_y + extra_y;
  if (!std::isfinite(placement.offset_x) || !std::isfinite(placement.offset_y)) return;
  draws.push_back(RasterDraw{&layer.pixels, &layer, for_pixels(placement, layer.pixels), alpha});
}

}  // namespace

ImagePlan plan_image(const scene::Image& node, float opacity) {
  ImagePlan plan;
  plan.image = image_cache::load_image(node.path.view());
  if (!plan.image) return plan;
  const image_cache::CachedImage& image = *plan.image;
  const auto placement = place_image(static_cast<float>(node.width), static_cast<float>(node.height),
                                     image.size, node.keep_aspect);
  if (!placement) return plan;
  const float alpha = opacity * render_rules::alpha_factor(node.alpha);
  const bool unlayered = node.layers.empty() && node.hidden_layers.empty();

  if (const auto* raster = std::get_if<image_cache::RawPixmap>(&image.content)) {
    plan.draws.push_back(RasterDraw{raster, nullptr, for_pixels(*placement, *raster), alpha});
    return plan;
  }
  const auto* ora = std::get_if<image_cache::OraLayers>(&image.content);
  const auto* svg = std::get_if<image_cache::SvgDocument>(&image.content);
  const bool has_names = image.layer_names && !image.layer_names->empty();
  if (ora && unlayered) {
    for (const auto& layer : *ora) add_ora_draw(plan.draws, layer, *placement, 0, 0, alpha);
    return plan;
  }
  // Without layer names there is nothing to hide or move, so such an SVG is drawn whole even if
  // the node lists layers.
  if (svg && (unlayered || !has_names)) {
    plan.draws.push_back(SvgDraw{plan.image, svg, std::nullopt, *placement, 0, 0, alpha});
    return plan;
  }
  if (!has_names) return plan;

  // Walks the picture's names, not the node's: a layer the node does not mention is drawn
  // unshifted, and one the picture lacks has no effect.
  for (const auto& name : *image.layer_names) {
    if (is_hidden(node, name.view())) continue;
    float layer_alpha = alpha;
    float extra_x = 0, extra_y = 0;
    if (const auto* placed = placed_layer(node, name.view())) {
      layer_alpha = render_rules::alpha_factor(placed->alpha) * alpha;
      extra_x = static_cast<float>(placed->x);
      extra_y = static_cast<float>(placed->y);
    }
    if (layer_alpha <= 0) continue;
    if (ora) {
      if (const auto* layer = stored_layer(*ora, name.view()))
        add_ora_draw(plan.draws, *layer, *placement, extra_x, extra_y, layer_alpha);
      continue;
    }
    // OpenRaster layers get the same test inside add_ora_draw.
    if (!std::isfinite(extra_x) || !std::isfinite(extra_y)) continue;
    auto variant = image_cache::load_svg_layer(node.path.view(), name.view());
    const auto* document = variant ? std::get_if<image_cache::SvgDocument>(&variant->content) : nullptr;
    if (!document) continue;
    // Moving the reference leaves the cached image where it is, so `document` stays valid for as
    // long as the draw holds `variant`.
    plan.draws.push_back(
        SvgDraw{std::move(variant), document, name.view(), *placement, extra_x, extra_y, layer_alpha});
  }
  return plan;
}

}  // namespace renderer_core::image_placement
