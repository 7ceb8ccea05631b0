#pragma once

// Caps on what one image may cost, so that a hostile or broken file named by an animation can neither
// exhaust memory nor keep a render job busy without end. Exceeding a cap makes the image absent.

#include <cstddef>
#include <cstdint>

namespace renderer_core::image_cache::limits {

/// Bytes of one image file read from disk.
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

/// Decoded pixels of one image (for OpenRaster: of all its layers together); 2^28 pixels are 1 GiB RGBA.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

/// Bytes of one SVG document after gzip decompression.
inline constexpr std::size_t kMaxSvgBytes = std::size_t{256} << 20;

/// Bytes of one OpenRaster archive entry after decompression.
inline constexpr std::size_t kMaxZipEntryBytes = std::size_t{256} << 20;

/// Bytes decompressed from one OpenRaster archive in total (layers may name the same entry many times).
inline constexpr std::size_t kMaxZipTotalBytes = std::size_t{1} << 30;

}  // namespace renderer_core::image_cache::limits
