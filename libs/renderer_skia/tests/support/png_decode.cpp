/*
 * Turns PNG bytes into straight RGBA8 plus header fields by taking one libspng context through
 * buffer, header, size and decode, in that order; a failure in any of these yields nullopt.
 */
#include "support/png_decode.hpp"

#include <spng.h>

#include <memory>

namespace renderer_skia::testing {

std::optional<DecodedPng> decode_png(std::string_view bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx{spng_ctx_new(0), &spng_ctx_free};
  if (!ctx) return std::nullopt;
  // Check every CRC so a wrong checksum fails the test instead of being skipped.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  DecodedPng out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.bit_depth = ihdr.bit_depth;
  out.color_type = ihdr.color_type;
  out.interlace = ihdr.interlace_method;
  // The size is for the converted output, 4 bytes a pixel: a 3 x 2 picture takes 24 bytes whatever
  // its stored bit depth.
  out.rgba.resize(size);
  if (spng_decode_image(ctx.get(), out.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return std::nullopt;
  return out;
}

}  // namespace renderer_skia::testing
