#pragma once

#include <cstddef>
#include <string_view>

namespace renderer_core::image_cache {

/// False when `bytes` is gzip data that inflates to more than `cap` bytes. Other data, and gzip data that
/// fails to inflate (left for the parser to reject), pass.
[[nodiscard]] bool gzip_within_cap(std::string_view bytes, std::size_t cap);

}  // namespace renderer_core::image_cache
