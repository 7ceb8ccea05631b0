#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace renderer_skia::testing {

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<std::uint8_t> rgba;  // straight RGBA8, rows from the top
};

/// Decodes with libspng, an independent reader; nullopt when it rejects the file.
std::optional<DecodedPng> decode_png(std::string_view bytes);

}  // namespace renderer_skia::testing
