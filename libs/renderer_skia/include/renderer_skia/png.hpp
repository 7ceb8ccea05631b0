#pragma once

#include "base/result.hpp"
#include "renderer_skia/pixmap.hpp"

#include <string>

namespace renderer_skia::png {

/// Encodes a pixmap as a PNG file: 8 bits per channel, RGBA with straight alpha (see
/// Pixmap::to_straight_rgba), no interlacing. The bytes are returned in a string. Fails only when the
/// compressor cannot be had (out of memory).
[[nodiscard]] base::Result<std::string> encode_png(const pixmap::Pixmap& pixmap);

}  // namespace renderer_skia::png
