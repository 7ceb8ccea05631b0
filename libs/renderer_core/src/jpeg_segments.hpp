#pragma once

// The segments of JPEG data before its first scan, which hold what a decoder is told about the picture
// (orientation, colour profile, the kind of coding).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace renderer_core::image_cache {

// Calls `visit(marker, payload)` for each segment before the first scan, until it returns true.
template <typename Visit>
inline void walk_jpeg_segments(std::string_view jpeg, Visit visit) {
  if (jpeg.size() < 2 || static_cast<std::uint8_t>(jpeg[0]) != 0xff ||
      static_cast<std::uint8_t>(jpeg[1]) != 0xd8)
    return;
  std::size_t at = 2;
  while (at < jpeg.size()) {
    if (static_cast<std::uint8_t>(jpeg[at]) != 0xff) return;
    while (at < jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xff) ++at;  // fill bytes
    if (at >= jpeg.size()) return;
    const auto marker = static_cast<std::uint8_t>(jpeg[at++]);
    if (marker == 0xd9 || marker == 0xda) return;                        // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length follows
    if (jpeg.size() - at < 2) return;
    const std::size_t length =
        std::size_t{static_cast<std::uint8_t>(jpeg[at])} << 8 | static_cast<std::uint8_t>(jpeg[at + 1]);
    if (length < 2 || length > jpeg.size() - at) return;
    if (visit(marker, jpeg.substr(at + 2, length - 2))) return;
    at += length;
  }
}

}  // namespace renderer_core::image_cache
