#include "renderer_skia/png.hpp"

#include "pixmap_impl.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace renderer_skia::png {

namespace {

// Level 1 is the fast end of the compressor; frames are written often and read once.
constexpr int kCompressionLevel = 1;
// Chunk lengths are 31-bit; splitting the image data keeps every chunk far below that.
constexpr std::size_t kMaxChunkData = std::size_t{1} << 24;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, std::string_view type, const void* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.append(type);
  if (size > 0) out.append(static_cast<const char*>(data), size);
  put_u32(out, libdeflate_crc32(0, out.data() + type_at, 4 + size));
}

}  // namespace

base::Result<std::string> encode_png(const pixmap::Pixmap& pixmap) {
  const std::uint32_t width = pixmap.width();
  const std::uint32_t height = pixmap.height();
  const std::size_t row_bytes = std::size_t{width} * 4;

  // Filter type 0 (none) on every row: the fastest choice, and at level 1 about as small as the others.
  std::vector<std::uint8_t> filtered((row_bytes + 1) * height);
  cairo_surface_flush(pixmap.impl().get());
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = filtered.data() + y * (row_bytes + 1);
    dst[0] = 0;
    pixmap.impl().straight_rgba_row(y, width, dst + 1);
  }

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor{
      libdeflate_alloc_compressor(kCompressionLevel)};
  if (!compressor) return base::fail("PNG encoder: out of memory");
  std::vector<std::uint8_t> zdata(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
  const std::size_t zsize = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(),
                                                     zdata.data(), zdata.size());
  if (zsize == 0) return base::fail("PNG encoder: compression failed");

  std::string out;
  out.reserve(zsize + 64 + 12 * (zsize / kMaxChunkData));
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::array<std::uint8_t, 13> ihdr{};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 6;  // colour type: RGBA
  // compression 0, filter method 0, interlace 0
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < zsize; at += kMaxChunkData)
    put_chunk(out, "IDAT", zdata.data() + at, std::min(kMaxChunkData, zsize - at));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace renderer_skia::png
