#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace renderer_skia::pixmap {

/// Largest side of a pixmap: the limit of the rasteriser's image surfaces.
inline constexpr std::uint32_t kMaxSide = 32767;
/// Largest pixel count (1 GiB of pixels); a larger request is refused instead of allocated.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

/// Whether a pixmap may have this size: both sides from 1 to kMaxSide, at most kMaxPixels in all.
[[nodiscard]] constexpr bool size_in_range(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         std::uint64_t{width} * height <= kMaxPixels;
}

/// One pixel as premultiplied 8-bit R, G, B, A.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

/// A raster image of premultiplied RGBA pixels, rows from the top. It starts fully transparent. The
/// pixels live in the rasteriser's own layout; the accessors convert. Move-only; not thread-safe, but
/// distinct pixmaps may be used on distinct threads.
class Pixmap {
 public:
  /// A transparent pixmap. Fails when a side is 0 or above kMaxSide, the pixel count exceeds kMaxPixels,
  /// or the memory cannot be had.
  [[nodiscard]] static base::Result<Pixmap> create(std::uint32_t width, std::uint32_t height);

  /// As create, for a pixmap that is kept and drawn into again and again (a worker's frame): a large one
  /// takes its memory in huge pages where the system grants them, so that first touching it costs a
  /// handful of page faults instead of thousands. Making and dropping such pixmaps often costs more than
  /// with create.
  [[nodiscard]] static base::Result<Pixmap> create_for_reuse(std::uint32_t width, std::uint32_t height);

  Pixmap(Pixmap&& other) noexcept;
  Pixmap& operator=(Pixmap&& other) noexcept;
  Pixmap(const Pixmap&) = delete;
  Pixmap& operator=(const Pixmap&) = delete;
  ~Pixmap();

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] std::size_t pixel_count() const { return std::size_t{width_} * height_; }

  /// The pixel at column x, row y (both in range).
  [[nodiscard]] Rgba8 pixel(std::uint32_t x, std::uint32_t y) const;

  /// Replaces every pixel with one premultiplied value (no blending).
  void fill(Rgba8 premultiplied);

  /// Writes the first min(pixel_count(), out.size()) pixels in row order as 0x00RRGGBB words (the
  /// premultiplied channels, alpha dropped); the remaining words of `out` keep their values.
  void copy_to_0rgb(std::span<std::uint32_t> out) const;

  /// Straight-alpha RGBA rows: each colour channel of a partly transparent pixel is its premultiplied
  /// value divided by alpha, rounded to nearest and capped at 255; a fully transparent pixel is all zero.
  [[nodiscard]] std::vector<std::uint8_t> to_straight_rgba() const;

  struct Impl;  // owns the rasteriser's surface
  [[nodiscard]] Impl& impl() const { return *impl_; }

 private:
  Pixmap(std::unique_ptr<Impl> impl, std::uint32_t width, std::uint32_t height);
  [[nodiscard]] static base::Result<Pixmap> make(std::uint32_t width, std::uint32_t height, bool for_reuse);

  std::unique_ptr<Impl> impl_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace renderer_skia::pixmap
