#pragma once

#include "renderer_core/image_cache.hpp"
#include "renderer_core/picture_warnings.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace renderer_core::image_cache {

/// Decodes PNG or JPEG data, chosen by the data's signature, its colours converted to sRGB by the profile
/// it carries. Fails for other data (unsupported), decode errors (damaged, or unsupported for valid JPEG
/// codings the decoder lacks) and images of more than `max_pixels` pixels (refused size, checked before any
/// pixel memory is allocated).
[[nodiscard]] tl::expected<DecodedImage, LoadFailure> decode_raster(std::string_view bytes,
                                                                    std::uint64_t max_pixels);

/// Leaves a pixmap whose sides are within kMaxPictureSide as it is; reduces a larger one to that limit,
/// keeping its aspect ratio (each side rounded, at least 1 pixel), each new pixel the average of the
/// premultiplied pixels it covers. A reduced pixmap records the size it was reduced from in
/// natural_width and natural_height, and drops its JPEG data, which no longer matches the pixels.
void fit_to_max_side(RawPixmap& pixmap);

}  // namespace renderer_core::image_cache
