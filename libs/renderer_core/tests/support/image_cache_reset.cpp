/*
 * Empties the process-wide image cache with one clear() call, whose returned count decides whether
 * a debug event is written.
 */
#include "support/image_cache_reset.hpp"

#include "renderer_core/image_cache.hpp"

#include "base/log.hpp"

namespace renderer_core::image_cache {

void clear_image_cache() {
  const std::size_t removed = CACHE.clear();
  if (removed > 0) {
    TV_DEBUG("renderer_core::image_cache", "image cache cleared", base::log::field("removed", removed));
  }
}

}  // namespace renderer_core::image_cache
