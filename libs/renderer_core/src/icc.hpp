#pragma once

// Colour profiles embedded in pictures, applied as browsers apply them: the pixels are converted to sRGB
// when they are decoded. A profile that does not open or does not fit the pixels counts as none.

#include "renderer_core/image_cache.hpp"

#include <string>
#include <string_view>

namespace renderer_core::image_cache {

/// The profile carried by JPEG data's APP2 "ICC_PROFILE" segments, its chunks joined in their sequence
/// order; empty when there is none or the chunks do not make a whole (a number missing, twice or out of
/// range, or the counts disagree).
[[nodiscard]] std::string jpeg_icc_profile(std::string_view jpeg);

/// Converts a gray, gray-alpha, RGB or RGBA picture whose colours `profile` describes to sRGB; gray
/// pictures become RGB (RGBA with alpha). False, the pixels untouched, when the profile is unusable or
/// changes no colour by more than a level (it is sRGB in all but name).
bool convert_to_srgb(DecodedImage& image, std::string_view profile);

/// Converts the CMYK pixels of `image` (4 channels a pixel; `inverted`: 255 is no ink, as Adobe's programs
/// store them) to sRGB through `profile` and makes the picture RGB. False, the pixels untouched, when the
/// profile is unusable.
bool convert_cmyk_to_srgb(DecodedImage& image, bool inverted, std::string_view profile);

}  // namespace renderer_core::image_cache
