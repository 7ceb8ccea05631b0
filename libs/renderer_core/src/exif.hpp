#pragma once

// The one EXIF field pictures are drawn by: the orientation of the stored pixels.

#include <cstdint>
#include <string_view>

namespace renderer_core::image_cache {

/// The orientation tag (1 to 8) of the first image directory of EXIF data in its TIFF form (a byte order
/// mark, 42, the directory's offset). 1 (stored upright) when there is no such tag, its value is out of
/// range, or the data is malformed: every offset is checked against the data's end.
[[nodiscard]] std::uint8_t exif_orientation(std::string_view tiff);

/// exif_orientation of the first "Exif" APP1 segment of JPEG data, looked for among the segments before
/// the first scan; 1 when there is none.
[[nodiscard]] std::uint8_t jpeg_orientation(std::string_view jpeg);

/// Whether JPEG data carries an Adobe APP14 segment before its first scan: Adobe's programs store the
/// channels of CMYK and YCCK pictures inverted, and so does every program that writes that segment.
[[nodiscard]] bool jpeg_has_adobe_segment(std::string_view jpeg);

}  // namespace renderer_core::image_cache
