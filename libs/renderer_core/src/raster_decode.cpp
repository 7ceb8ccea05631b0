#include "raster_decode.hpp"

#include <spng.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace renderer_core::image_cache {
namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kJpegSignature[] = {0xff, 0xd8, 0xff};

// Ancillary chunks (text, ICC profiles) may be compressed; their decoded size gets a cap of its own.
constexpr std::size_t kMaxPngChunkCache = std::size_t{64} << 20;

template <std::size_t N>
bool starts_with(std::string_view bytes, const unsigned char (&signature)[N]) {
  return bytes.size() >= N && std::memcmp(bytes.data(), signature, N) == 0;
}

bool within_cap(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width > 0 && height > 0 && width * height <= max_pixels;
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

std::optional<DecodedImage> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_set_chunk_limits(ctx.get(), SIZE_MAX, kMaxPngChunkCache);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (!within_cap(ihdr.width, ihdr.height, max_pixels)) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  DecodedImage image{std::vector<std::uint8_t>(size), ihdr.width, ihdr.height, PixelFormat::rgba};
  if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return std::nullopt;
  return image;
}

std::optional<DecodedImage> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 ||
      !within_cap(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels))
    return std::nullopt;
  // TurboJPEG cannot turn CMYK or YCCK into RGB; such files stay absent.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return std::nullopt;
  const bool gray = colorspace == TJCS_GRAY;
  const std::size_t channels = gray ? 1 : 3;
  DecodedImage image{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels),
                     static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     gray ? PixelFormat::gray : PixelFormat::rgb};
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height,
                    gray ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
    // Warnings (stray bytes, a cut-off scan) still leave a complete image, but not one that another
    // decoder would draw the same from the file.
    if (tjGetErrorCode(handle.get()) != TJERR_WARNING) return std::nullopt;
  } else {
    image.complete_jpeg = true;
  }
  return image;
}

}  // namespace

std::optional<DecodedImage> decode_raster(std::string_view bytes, std::uint64_t max_pixels) {
  if (starts_with(bytes, kPngSignature)) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, kJpegSignature)) return decode_jpeg(bytes, max_pixels);
  return std::nullopt;
}

}  // namespace renderer_core::image_cache
