#pragma once

#include "renderer_core/image_cache.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace renderer_core::image_cache {

/// Decodes PNG or JPEG data, chosen by the data's signature. Absent for other data, decode errors and
/// images of more than `max_pixels` pixels (checked before any pixel memory is allocated).
[[nodiscard]] std::optional<DecodedImage> decode_raster(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace renderer_core::image_cache
