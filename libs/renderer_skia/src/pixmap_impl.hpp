#pragma once

#include "renderer_core/cairo_handles.hpp"
#include "renderer_skia/pixmap.hpp"

#include <cstddef>
#include <cstdint>

namespace renderer_skia::pixmap {

/// An ARGB32 image surface: native-endian 32-bit words 0xAARRGGBB, premultiplied.
struct Pixmap::Impl {
  renderer_core::cairo::SurfacePtr surface;

  [[nodiscard]] cairo_surface_t* get() const { return surface.get(); }

  /// The bytes a pixmap `width` pixels wide takes per row.
  [[nodiscard]] static std::size_t stride(std::uint32_t width);
  /// A pixmap over memory that the caller keeps for as long as the pixmap lives: at least
  /// stride(width) × height bytes at `data`, suitably aligned. Its pixels are what the memory holds.
  [[nodiscard]] static base::Result<Pixmap> view(std::uint8_t* data, std::uint32_t width,
                                                 std::uint32_t height);
  /// The first word of row y. Call cairo_surface_flush before reading and cairo_surface_mark_dirty after
  /// writing, so the rasteriser's own bookkeeping stays right.
  [[nodiscard]] std::uint32_t* row(std::uint32_t y) const {
    auto* base = cairo_image_surface_get_data(surface.get());
    return reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) *
                                                       cairo_image_surface_get_stride(surface.get()));
  }
  /// Row y as straight-alpha RGBA bytes (width × 4 of them at `out`). The surface must be flushed.
  void straight_rgba_row(std::uint32_t y, std::uint32_t width, std::uint8_t* out) const;
};

}  // namespace renderer_skia::pixmap
