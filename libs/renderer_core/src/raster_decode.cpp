#include "raster_decode.hpp"

#include "base/c_handle.hpp"
#include "exif.hpp"
#include "icc.hpp"
#include "jpeg_segments.hpp"

#include <fmt/format.h>
#include <spng.h>
#include <turbojpeg.h>

// libjpeg's header needs the standard types declared first.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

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

using Decoded = tl::expected<DecodedImage, LoadFailure>;

tl::unexpected<LoadFailure> failed(LoadFault fault, std::string detail = {}) {
  return tl::unexpected(LoadFailure{fault, std::move(detail)});
}

// A picture without pixels is damaged; one with more than the cap is refused.
std::optional<LoadFailure> size_failure(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return LoadFailure{LoadFault::damaged, "no pixels"};
  if (width * height <= max_pixels) return std::nullopt;
  return LoadFailure{LoadFault::refused_size,
                     fmt::format("{} x {} pixels, more than {} in all", width, height, max_pixels)};
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Whether an eXIf chunk comes before the first image data chunk: browsers read one only there, as the
// format first had it, so a later one leaves the picture as stored.
bool png_exif_before_data(std::string_view png) {
  std::size_t at = sizeof kPngSignature;
  while (png.size() - at >= 12) {
    const std::uint32_t length = be32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    if (type == "IDAT") return false;
    if (type == "eXIf") return true;
    if (length > png.size() - at - 12) return false;
    at += std::size_t{length} + 12;
  }
  return false;
}


Decoded decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  const auto damaged = failed(LoadFault::damaged);
  std::unique_ptr<spng_ctx, base::CDeleter<spng_ctx_free>> ctx(spng_ctx_new(0));
  if (!ctx) return damaged;
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return damaged;
  spng_set_chunk_limits(ctx.get(), SIZE_MAX, kMaxPngChunkCache);
  // A damaged chunk of any kind makes the file damaged, as strict readers see it.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return damaged;
  if (auto refused = size_failure(ihdr.width, ihdr.height, max_pixels)) return tl::unexpected(std::move(*refused));
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return damaged;
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) !=
      0)
    return damaged;
  DecodedImage image{{}, ihdr.width, ihdr.height, PixelFormat::rgba};
  // Row by row, the buffer growing to the rows reached, so memory is only touched as far as the data
  // goes: a few bytes that claim a huge picture cost no more than they hold.
  image.pixels.reserve(size);
  const std::size_t row = size / ihdr.height;
  int status = 0;
  for (;;) {
    spng_row_info info{};
    if ((status = spng_get_row_info(ctx.get(), &info)) != 0) break;
    const std::size_t end = (std::size_t{info.row_num} + 1) * row;
    if (end > size) return damaged;
    if (image.pixels.size() < end) image.pixels.resize(end);  // zeroed: a pass fills only its own pixels
    if ((status = spng_decode_row(ctx.get(), image.pixels.data() + end - row, row)) != 0) break;
  }
  if (status != SPNG_EOI) return damaged;
  if (image.pixels.size() != size) return damaged;
  // The chunks after the picture, through IEND, with the checksum of the last image data chunk.
  if (spng_decode_chunks(ctx.get()) != 0) return damaged;
  spng_exif exif{};
  if (png_exif_before_data(bytes) && spng_get_exif(ctx.get(), &exif) == 0)
    image.orientation = exif_orientation(std::string_view(exif.data, exif.length));
  spng_iccp iccp{};
  if (spng_get_iccp(ctx.get(), &iccp) == 0)
    convert_to_srgb(image, std::string_view(iccp.profile, iccp.profile_len));
  return image;
}

// The colour channels of a CMYK picture as RGB, in place: each is the share of white that its ink and the
// black leave, (255 - ink) * (255 - black) / 255. Adobe's programs store 255 - ink.
void cmyk_to_rgb(DecodedImage& image, bool inverted) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::uint8_t* data = image.pixels.data();
  const auto share = [](unsigned ink, unsigned black) {
    return static_cast<std::uint8_t>((ink * black + 127) / 255);
  };
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* src = data + i * 4;
    const unsigned flip = inverted ? 0 : 255;
    const unsigned c = src[0] ^ flip, m = src[1] ^ flip, y = src[2] ^ flip, k = src[3] ^ flip;
    std::uint8_t* dst = data + i * 3;  // never past src: 3 * i <= 4 * i
    dst[0] = share(c, k);
    dst[1] = share(m, k);
    dst[2] = share(y, k);
  }
  image.pixels.resize(pixels * 3);
  image.format = PixelFormat::rgb;
}

// Whether a document reader's DCT filter reads the coding of JPEG data: Huffman-coded sequential or
// progressive, 8 bits a sample. Arithmetic coding, lossless coding and 12-bit samples are left to decoders.
bool dct_filter_reads(std::string_view jpeg) {
  bool readable = false;
  walk_jpeg_segments(jpeg, [&](std::uint8_t marker, std::string_view payload) {
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (!frame) return false;
    readable = marker <= 0xc2 && !payload.empty() && static_cast<std::uint8_t>(payload[0]) == 8;
    return true;
  });
  return readable;
}

// What the decoders agree on once the samples are out: CMYK to RGB, the colour profile, the orientation,
// and whether the file itself may stand for the pixels.
void finish_jpeg(DecodedImage& image, std::string_view bytes, bool cmyk, bool warned) {
  const std::string profile = jpeg_icc_profile(bytes);
  bool converted = false;
  if (cmyk) {
    const bool inverted = jpeg_has_adobe_segment(bytes);
    if (!convert_cmyk_to_srgb(image, inverted, profile)) cmyk_to_rgb(image, inverted);
  } else {
    converted = convert_to_srgb(image, profile);
  }
  image.orientation = jpeg_orientation(bytes);
  // A document reader draws the file itself the same only when it holds these very pixels: no warning,
  // stored upright, in colours that need no conversion of ours, in a coding its filter reads.
  image.complete_jpeg = !warned && !cmyk && !converted && image.orientation == 1 && dct_filter_reads(bytes);
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int code = 0;
  bool warned = false;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->code = errors->manager.msg_code;
  std::longjmp(errors->jump, 1);
}

void jpeg_emit_message(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<JpegErrors*>(info->err)->warned = true;  // trace messages are ignored
}

LoadFailure jpeg_failure(int code) {
  switch (code) {
    case JERR_BAD_PRECISION:
      return {LoadFault::unsupported, "JPEG of other than 8 bits a sample"};
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
      return {LoadFault::unsupported, "JPEG coding"};
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_J_COLORSPACE:
      return {LoadFault::unsupported, "JPEG colour space"};
    default:
      return {LoadFault::damaged, {}};
  }
}

// Runs libjpeg calls, false when one of them failed: its error handler jumps back here. The calls own no
// memory of their own that the jump would skip freeing.
template <typename Steps>
bool guarded(JpegErrors& errors, Steps&& steps) {
  if (setjmp(errors.jump) != 0) return false;
  steps();
  return true;
}

// libjpeg's own interface, for what TurboJPEG turns away: it decodes every sampling the format allows.
Decoded decode_jpeg_general(std::string_view bytes, std::uint64_t max_pixels) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit;
  errors.manager.emit_message = jpeg_emit_message;
  jpeg_create_decompress(&info);
  const std::unique_ptr<jpeg_decompress_struct, base::CDeleter<jpeg_destroy_decompress>> destroy(&info);
  const bool read = guarded(errors, [&] {
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
  });
  if (!read) return tl::unexpected(jpeg_failure(errors.code));
  if (auto refused = size_failure(info.image_width, info.image_height, max_pixels))
    return tl::unexpected(std::move(*refused));
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool gray = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  DecodedImage image{{}, info.image_width, info.image_height, gray ? PixelFormat::gray : PixelFormat::rgb};
  const std::size_t row = std::size_t{info.image_width} * (gray ? 1 : cmyk ? 4 : 3);
  image.pixels.resize(row * info.image_height);
  const bool decoded = guarded(errors, [&] {
    jpeg_start_decompress(&info);
    if (info.output_width != image.width || info.output_height != image.height ||
        static_cast<std::size_t>(info.output_components) * info.output_width != row)
      ERREXIT(&info, JERR_EMPTY_IMAGE);
    while (info.output_scanline < info.output_height) {
      JSAMPROW rows[] = {image.pixels.data() + std::size_t{info.output_scanline} * row};
      if (jpeg_read_scanlines(&info, rows, 1) != 1) ERREXIT(&info, JERR_INPUT_EOF);
    }
    jpeg_finish_decompress(&info);
  });
  if (!decoded) return tl::unexpected(jpeg_failure(errors.code));
  finish_jpeg(image, bytes, cmyk, errors.warned);
  return image;
}

Decoded decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  std::unique_ptr<void, base::CDeleter<tjDestroy>> handle(tjInitDecompress());
  if (!handle) return failed(LoadFault::damaged);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // TurboJPEG reads only the samplings it has a type for; libjpeg itself reads the rest, and tells
  // damage from what it does not decode.
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
    return decode_jpeg_general(bytes, max_pixels);
  if (width <= 0 || height <= 0) return failed(LoadFault::damaged);
  if (auto refused = size_failure(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels))
    return tl::unexpected(std::move(*refused));
  const bool gray = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const std::size_t channels = gray ? 1 : cmyk ? 4 : 3;
  DecodedImage image{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels),
                     static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     gray ? PixelFormat::gray : PixelFormat::rgb};
  bool warned = false;
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height,
                    gray   ? TJPF_GRAY
                    : cmyk ? TJPF_CMYK
                           : TJPF_RGB,
                    0) != 0) {
    // Warnings (stray bytes, a cut-off scan) still leave a complete image, but not one that another
    // decoder would draw the same from the file.
    if (tjGetErrorCode(handle.get()) != TJERR_WARNING) return failed(LoadFault::damaged);
    warned = true;
  }
  finish_jpeg(image, bytes, cmyk, warned);
  return image;
}

}  // namespace

tl::expected<DecodedImage, LoadFailure> decode_raster(std::string_view bytes, std::uint64_t max_pixels) {
  if (starts_with(bytes, kPngSignature)) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, kJpegSignature)) return decode_jpeg(bytes, max_pixels);
  return failed(LoadFault::unsupported, "neither PNG nor JPEG data");
}

void fit_to_max_side(RawPixmap& pixmap) {
  if (pixmap.width <= kMaxPictureSide && pixmap.height <= kMaxPictureSide) return;
  if (pixmap.pixels.size() != std::size_t{pixmap.width} * pixmap.height * 4) return;
  const double factor = static_cast<double>(std::max(pixmap.width, pixmap.height)) / kMaxPictureSide;
  const auto reduced = [factor](std::uint32_t side) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(side / factor)), 1,
                                     kMaxPictureSide);
  };
  const std::uint32_t width = reduced(pixmap.width), height = reduced(pixmap.height);
  // New pixel i covers the old ones from edge[i] up to edge[i + 1]: whole pixels, none left out.
  const auto edges = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> edge(to + 1);
    for (std::uint32_t i = 0; i <= to; ++i)
      edge[i] = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
    return edge;
  };
  const auto xs = edges(pixmap.width, width), ys = edges(pixmap.height, height);

  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::vector<std::uint64_t> sums(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t sy = ys[y]; sy < ys[y + 1]; ++sy) {
      const std::uint8_t* row = pixmap.pixels.data() + std::size_t{sy} * pixmap.width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::uint32_t sx = xs[x]; sx < xs[x + 1]; ++sx)
          for (int c = 0; c < 4; ++c) sums[std::size_t{x} * 4 + c] += row[std::size_t{sx} * 4 + c];
      }
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t area = std::uint64_t{xs[x + 1] - xs[x]} * (ys[y + 1] - ys[y]);
      for (int c = 0; c < 4; ++c)
        dst[std::size_t{x} * 4 + c] =
            static_cast<std::uint8_t>((sums[std::size_t{x} * 4 + c] + area / 2) / area);
    }
  }
  pixmap.natural_width = pixmap.width;
  pixmap.natural_height = pixmap.height;
  pixmap.width = width;
  pixmap.height = height;
  pixmap.pixels = std::move(out);
  pixmap.jpeg.reset();
}

}  // namespace renderer_core::image_cache
