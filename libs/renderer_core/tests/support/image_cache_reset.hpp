#pragma once

// Test support: starting a test from an empty process-wide image cache.

namespace renderer_core::image_cache {

/// Removes every entry of the process-wide cache; writes the debug event "image cache cleared" with
/// `removed` when there were any.
void clear_image_cache();

}  // namespace renderer_core::image_cache
