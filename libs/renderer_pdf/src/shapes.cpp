/*
 * Converts scene colours and opacities to the ranges the page surface takes, and uses them to
 * paint a shape's fill and then its stroke over it.
 */
#include "shapes.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_pdf {

std::uint8_t colour_byte(float channel) {
  // A channel of 0.5 scales to 127.5 and becomes 127.
  const float scaled = channel * 255.0f;
  // std::clamp would pass NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(scaled)) return 0;
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));  // in range: truncation is defined
}

Rgb8 colour_bytes(const renderer_core::scene::Color& colour) {
  return {colour_byte(colour.r), colour_byte(colour.g), colour_byte(colour.b)};
}

float clamp_opacity(float opacity) {
  if (std::isnan(opacity)) return 1.0f;
  return std::clamp(opacity, 0.0f, 1.0f);
}

void fill_and_stroke(PageSurface& surface, const DrawablePath& path, const renderer_core::scene::Style& style,
                     float opacity) {
  // Clamping waits for the full product: a colour alpha of 2 with a factor of 0.25 gives 0.5, not
  // 0.25.
  const float m = renderer_core::render_rules::alpha_factor(style.alpha) * opacity;
  if (const auto& fill = style.fill_color)
    surface.fill_path(path, colour_bytes(*fill), clamp_opacity(fill->a * m));
  if (const auto& stroke = style.stroke_color)
    surface.stroke_path(path, colour_bytes(*stroke), clamp_opacity(stroke->a * m),
                        static_cast<float>(style.stroke_width));
}

}  // namespace renderer_pdf
