/*
 * Finds how a picture's stored pixels are turned by walking the first TIFF directory inside its
 * EXIF data, and checks JPEG data for an Adobe segment. Both JPEG functions hand a callback to the
 * same segment walk, which answers true once it has what it wants; their results keep their
 * defaults otherwise.
 */
#include "exif.hpp"

#include "jpeg_segments.hpp"

#include <cstddef>
#include <optional>

namespace renderer_core::image_cache {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

class TiffReader {
 public:
  explicit TiffReader(std::string_view data) : data_(data) {}

  // Call before the other reads: they take their byte order from what this finds, as does the
  // check for 42 itself.
  [[nodiscard]] bool read_order() {
    if (data_.size() < 8) return false;
    if (data_.substr(0, 2) == "II") {
      little_ = true;
    } else if (data_.substr(0, 2) != "MM") {
      return false;
    }
    return u16(2) == std::optional<std::uint16_t>(42);
  }

  [[nodiscard]] std::optional<std::uint16_t> u16(std::size_t at) const {
    // Testing the offset first keeps the subtraction from wrapping. With 10 bytes, offset 8 is the
    // last that can be read.
    if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
    // Going through an unsigned byte stops values from 0x80 up being sign-extended where char is
    // signed.
    const auto b0 = static_cast<std::uint8_t>(data_[at]), b1 = static_cast<std::uint8_t>(data_[at + 1]);
    return static_cast<std::uint16_t>(little_ ? b0 | b1 << 8 : b0 << 8 | b1);
  }

  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t at) const {
    const auto first = u16(at), second = u16(at + 2);
    if (!first || !second) return std::nullopt;
    return little_ ? std::uint32_t{*second} << 16 | *first : std::uint32_t{*first} << 16 | *second;
  }

 private:
  std::string_view data_;
  bool little_ = false;
};

}  // namespace

std::uint8_t exif_orientation(std::string_view tiff) {
  TiffReader reader(tiff);
  if (!reader.read_order()) return 1;
  const auto directory = reader.u32(4);
  if (!directory) return 1;
  const auto count = reader.u16(*directory);
  if (!count) return 1;
  for (std::size_t i = 0; i < *count; ++i) {
    // Entries of 12 bytes follow the two-byte count: a directory at 8 has them at 10, 22, 34.
    const std::size_t entry = std::size_t{*directory} + 2 + i * 12;
    const auto tag = reader.u16(entry);
    if (!tag) return 1;  // the directory runs past the data
    if (*tag != kOrientationTag) continue;
    const auto type = reader.u16(entry + 2);
    const auto values = reader.u32(entry + 4);
    const auto value = reader.u16(entry + 8);  // a single short sits at the start of the value field
    // The first orientation entry decides; an unusable one gives 1 without looking further.
    if (type != std::optional<std::uint16_t>(kShortType) || values != std::optional<std::uint32_t>(1) ||
        !value || *value < 1 || *value > 8)
      return 1;
    return static_cast<std::uint8_t>(*value);
  }
  return 1;
}

std::uint8_t jpeg_orientation(std::string_view jpeg) {
  std::uint8_t orientation = 1;
  // The explicit length keeps the two zero bytes, at which a plain literal would end.
  constexpr std::string_view kExif("Exif\0\0", 6);
  walk_jpeg_segments(jpeg, [&](std::uint8_t marker, std::string_view payload) {
    if (marker != 0xe1 || payload.substr(0, kExif.size()) != kExif) return false;
    orientation = exif_orientation(payload.substr(kExif.size()));
    return true;
  });
  return orientation;
}

bool jpeg_has_adobe_segment(std::string_view jpeg) {
  bool found = false;
  walk_jpeg_segments(jpeg, [&](std::uint8_t marker, std::string_view payload) {
    // As libjpeg reads it: the name, version, two flag words and the transform.
    found = marker == 0xee && payload.size() >= 12 && payload.substr(0, 5) == "Adobe";
    return found;
  });
  return found;
}

}  // namespace renderer_core::image_cache
