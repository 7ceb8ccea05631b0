// PNG and JPEG decoding at the cap the image cache uses, then the conversion to premultiplied RGBA.
#include "image_limits.hpp"
#include "raster_decode.hpp"
#include "renderer_core/image_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace renderer_core::image_cache;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_raster(bytes, limits::kMaxPixels);
  if (!decoded) return 0;
  const auto pixmap = image_to_raw_pixmap(*decoded);
  // A decoder's output always matches its own dimensions.
  if (!pixmap) __builtin_trap();
  return 0;
}
