#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::image_cache {

/// SVG embedded in SVG is followed this deep; a document nested deeper is refused.
inline constexpr std::size_t kMaxEmbedDepth = 8;

/// False when the images an SVG document embeds as data: URLs (in the href of any element, and within
/// SVG documents embedded that way) would together decode to more than `max_pixels` pixels, or when SVG
/// is nested deeper than kMaxEmbedDepth. librsvg decodes such images at their natural size with no limit
/// of its own, so a few hundred bytes could otherwise claim gigabytes. Each distinct URL counts once, as
/// librsvg decodes it once. Text that is not XML passes: it is left for the parser to reject.
[[nodiscard]] bool embedded_images_within_cap(std::string_view svg, std::uint64_t max_pixels);

/// The bytes a data: URL holds (base64 or percent-encoded), and its media type in lower case; absent when
/// `url` is no data: URL or its data does not decode.
struct DataUrl {
  std::string media_type;
  std::string data;
};
[[nodiscard]] std::optional<DataUrl> decode_data_url(std::string_view url);

}  // namespace renderer_core::image_cache
