#pragma once

#include "renderer_core/image_cache.hpp"

#include <optional>
#include <string>

namespace renderer_core::image_cache {

/// load_ora_from_data without the cache: the decoded image, or absent where that gives null.
[[nodiscard]] std::optional<CachedImage> decode_ora(std::string bytes);

}  // namespace renderer_core::image_cache
