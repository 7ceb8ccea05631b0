#include "raster_decode.hpp"

#include "base/c_handle.hpp"
#include "exif.hpp"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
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

bool within_cap(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width > 0 && height > 0 && width * height <= max_pixels;
}


std::optional<DecodedImage> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  std::unique_ptr<spng_ctx, base::CDeleter<spng_ctx_free>> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_set_chunk_limits(ctx.get(), SIZE_MAX, kMaxPngChunkCache);
  // A damaged chunk of any kind makes the file damaged, as strict readers see it.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (!within_cap(ihdr.width, ihdr.height, max_pixels)) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) !=
      0)
    return std::nullopt;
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
    if (end > size) return std::nullopt;
    if (image.pixels.size() < end) image.pixels.resize(end);  // zeroed: a pass fills only its own pixels
    if ((status = spng_decode_row(ctx.get(), image.pixels.data() + end - row, row)) != 0) break;
  }
  if (status != SPNG_EOI) return std::nullopt;
  if (image.pixels.size() != size) return std::nullopt;
  // The chunks after the picture, through IEND, with the checksum of the last image data chunk.
  if (spng_decode_chunks(ctx.get()) != 0) return std::nullopt;
  spng_exif exif{};
  if (spng_get_exif(ctx.get(), &exif) == 0)
    image.orientation = exif_orientation(std::string_view(exif.data, exif.length));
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

std::optional<DecodedImage> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  std::unique_ptr<void, base::CDeleter<tjDestroy>> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 ||
      !within_cap(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels))
    return std::nullopt;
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
    if (tjGetErrorCode(handle.get()) != TJERR_WARNING) return std::nullopt;
    warned = true;
  }
  if (cmyk) cmyk_to_rgb(image, jpeg_has_adobe_segment(bytes));
  image.orientation = jpeg_orientation(bytes);
  // A document reader draws the file itself the same only when it holds these very pixels: no warning,
  // stored upright, in colours that need no conversion of ours.
  image.complete_jpeg = !warned && !cmyk && image.orientation == 1;
  return image;
}

}  // namespace

std::optional<DecodedImage> decode_raster(std::string_view bytes, std::uint64_t max_pixels) {
  if (starts_with(bytes, kPngSignature)) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, kJpegSignature)) return decode_jpeg(bytes, max_pixels);
  return std::nullopt;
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
