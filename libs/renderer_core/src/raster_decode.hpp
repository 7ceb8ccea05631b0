#pragma once

#include "renderer_core/image_cache.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace renderer_core::image_cache {

/// Decodes PNG or JPEG data, chosen by the data's signature. Absent for other data, decode errors and
/// images of more than `max_pixels` pixels (checked before any pixel memory is allocated).
[[nodiscard]] std::optional<DecodedImage> decode_raster(std::string_view bytes, std::uint64_t max_pixels);

/// Leaves a pixmap whose sides are within kMaxPictureSide as it is; reduces a larger one to that limit,
/// keeping its aspect ratio (each side rounded, at least 1 pixel), each new pixel the average of the
/// premultiplied pixels it covers. A reduced pixmap records the size it was reduced from in
/// natural_width and natural_height, and drops its JPEG data, which no longer matches the pixels.
void fit_to_max_side(RawPixmap& pixmap);

}  // namespace renderer_core::image_cache
